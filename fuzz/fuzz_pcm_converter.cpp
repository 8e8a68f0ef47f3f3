// The PCM converter with random formats, sizes and samples, several buffers per converter.
//
// Properties: an unsupported format gives nothing; every chunk is whole 16-bit samples and no
// longer than the output capacity the input allows; input made only of non-finite floats gives
// silence.
#include "FuzzCheck.h"

#include "audio/PCMConverter.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

class Reader {
public:
    Reader(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    template <typename T> T take()
    {
        T value{};
        const size_t n = std::min(sizeof(T), m_size - m_at);
        std::memcpy(&value, m_data + m_at, n);
        m_at += n;
        return value;
    }
    bool empty() const { return m_at >= m_size; }
    size_t left() const { return m_size - m_at; }
    const uint8_t *here() const { return m_data + m_at; }
    void skip(size_t n) { m_at += std::min(n, left()); }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_at = 0;
};

constexpr double commonRates[] = {8000, 11025, 16000, 22050, 44100, 48000, 96000, 192000, 384000, 768000};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    PCMConverter converter;
    for (int buffer = 0; buffer < 4 && !in.empty(); ++buffer) {
        const uint8_t kind = in.take<uint8_t>();
        AudioFormat format;
        format.sampleType = AudioFormat::SampleType(kind & 3);
        // Mostly usual rates, sometimes any double at all (NaN, negative, huge).
        const uint8_t rateChoice = in.take<uint8_t>();
        format.sampleRate = rateChoice < 200 ? commonRates[rateChoice % std::size(commonRates)] : in.take<double>();
        const uint8_t channelChoice = in.take<uint8_t>();
        format.channels = channelChoice < 250 ? channelChoice % 9 : in.take<int32_t>();
        const bool nonFinite = kind & 4;
        const quint32 frames = in.take<uint16_t>() % 5000;

        const int frameBytes = format.bytesPerFrame();
        if (!format.isSupported()) {
            FUZZ_CHECK(frameBytes == 0);
            const char one[8] = {};
            FUZZ_CHECK(!converter.convert(format, one, 1));
            continue;
        }
        FUZZ_CHECK(frameBytes > 0 && frameBytes <= 8 * AudioFormat::maxChannels);
        std::vector<unsigned char> samples(size_t(frames) * size_t(frameBytes));
        if (nonFinite && (format.sampleType == AudioFormat::SampleType::Float32 ||
                          format.sampleType == AudioFormat::SampleType::Float64)) {
            const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity()};
            const size_t sampleBytes = size_t(frameBytes) / size_t(format.channels);
            for (size_t i = 0; i * sampleBytes < samples.size(); ++i) {
                const double v = bad[(in.empty() ? i : in.take<uint8_t>()) % 3];
                if (sampleBytes == 4) {
                    const float f = float(v);
                    std::memcpy(samples.data() + i * 4, &f, 4);
                } else {
                    std::memcpy(samples.data() + i * 8, &v, 8);
                }
            }
            // A fresh converter: what came before may still ring in the resampler.
            PCMConverter fresh;
            if (auto chunk = fresh.convert(format, samples.data(), frames)) {
                for (qsizetype i = 0; i < chunk->size(); ++i)
                    FUZZ_CHECK(chunk->at(i) == 0);
            }
            continue;
        }
        const size_t fill = std::min(samples.size(), in.left());
        if (fill)
            std::memcpy(samples.data(), in.here(), fill);
        in.skip(fill);

        const auto chunk = converter.convert(format, samples.data(), frames);
        if (frames == 0)
            FUZZ_CHECK(!chunk);
        if (chunk) {
            FUZZ_CHECK(chunk->size() % 2 == 0 && !chunk->isEmpty());
            const double capacity = std::floor(double(frames) * PCMConverter::sampleRate / format.sampleRate) + 64;
            FUZZ_CHECK(double(chunk->size() / 2) <= capacity);
        }
    }
    return 0;
}
