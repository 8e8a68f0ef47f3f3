#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <optional>

// The format of a captured or decoded buffer: interleaved samples of one type.
struct AudioFormat {
    enum class SampleType { Int16, Int32, Float32, Float64 };

    // What any sound server or audio file carries in practice. Outside it a format is refused:
    // below 10 Hz a tenth of a second holds no frame at all, far above the top the resampler's
    // set-up takes minutes, and a huge channel count overflows the frame size.
    static constexpr double minSampleRate = 1000;
    static constexpr double maxSampleRate = 768000;
    static constexpr int maxChannels = 64;

    SampleType sampleType = SampleType::Float32;
    double sampleRate = 0;
    int channels = 0;

    // Bytes of one interleaved frame; 0 for a format that isn't supported.
    int bytesPerFrame() const;
    bool isSupported() const;
    // "44100 Hz, 2 channels", for messages.
    QString describe() const;
    bool operator==(const AudioFormat &) const = default;
};

// Turns any captured audio into audio chunks: signed 16-bit little-endian mono at 16 kHz, no
// header. One instance per source; not thread-safe; the resampler's state runs on across buffers
// of one format and starts afresh when the format changes.
class PCMConverter {
public:
    static constexpr double sampleRate = 16000.0;
    static constexpr double bytesPerSecond = 32000.0;

    PCMConverter();
    ~PCMConverter();
    PCMConverter(const PCMConverter &) = delete;
    PCMConverter &operator=(const PCMConverter &) = delete;

    // `data` holds `frameLength` interleaved frames of `format`. Nothing when there is nothing
    // to deliver (empty input, a format that can't be converted, no output yet).
    std::optional<QByteArray> convert(const AudioFormat &format, const void *data, quint32 frameLength);

    // How many times the converter has been set up for a new input format; each setup drops the
    // previous resampler and its state.
    int setupCount() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
