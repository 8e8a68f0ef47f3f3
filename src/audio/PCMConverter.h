#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <memory>
#include <optional>

// The format of a captured or decoded buffer: interleaved samples of one type.
struct AudioFormat {
    enum class SampleType { Int16, Int32, Float32, Float64 };

    SampleType sampleType = SampleType::Float32;
    double sampleRate = 0;
    int channels = 0;

    int bytesPerFrame() const;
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
