#include "audio/PCMConverter.h"

#include <QtEndian>

#include <soxr.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

int AudioFormat::bytesPerFrame() const
{
    int sampleBytes = 0;
    switch (sampleType) {
    case SampleType::Int16:
        sampleBytes = 2;
        break;
    case SampleType::Int32:
    case SampleType::Float32:
        sampleBytes = 4;
        break;
    case SampleType::Float64:
        sampleBytes = 8;
        break;
    }
    return isSupported() ? sampleBytes * channels : 0;
}

bool AudioFormat::isSupported() const
{
    // Written so that NaN fails too.
    return sampleRate >= minSampleRate && sampleRate <= maxSampleRate && channels >= 1 && channels <= maxChannels;
}

QString AudioFormat::describe() const
{
    return QStringLiteral("%1 Hz, %2 %3")
        .arg(sampleRate, 0, 'g', 15)
        .arg(channels)
        .arg(channels == 1 ? QStringLiteral("channel") : QStringLiteral("channels"));
}

namespace {

template <typename T> inline float sampleToFloat(T v)
{
    if constexpr (std::is_same_v<T, qint16>)
        return float(v) * (1.0f / 32768.0f);
    else if constexpr (std::is_same_v<T, qint32>)
        return float(double(v) * (1.0 / 2147483648.0));
    else
        // NaN or infinity is no sound; let into the resampler it would smear into a burst at full
        // scale. Finite samples are clamped to full scale first: two channels of 3e38 would sum to
        // infinity, and a double beyond float's range would become one.
        return std::isfinite(v) ? float(std::clamp<T>(v, T(-1), T(1))) : 0.0f;
}

// sampleToFloat<float> written without branches: `v - v` is zero exactly when v is finite (NaN
// otherwise, and a comparison with NaN is false).
inline float cleanFloat(float v)
{
    const float clamped = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
    return v - v == 0.0f ? clamped : 0.0f;
}

// Mono or stereo float, the formats sound servers hand over, and the bulk of all conversion work.
// On x86-64 four frames at a time with SSE: the compiler won't turn the clamp above into the
// processor's min and max on its own (they differ from it for NaN, which the finiteness mask then
// zeroes anyway). The frames after the last group of four, and other processors, go through
// cleanFloat.
template <int Channels> void downmixFloat(const float *__restrict in, quint32 frames, float *__restrict out)
{
    static_assert(Channels == 1 || Channels == 2);
    quint32 i = 0;
#if defined(__SSE2__)
    const __m128 low = _mm_set1_ps(-1.0f), high = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
    const auto clean = [&](__m128 v) {
        // maxps gives its second operand for NaN: -1, masked to 0 below like an infinity.
        const __m128 clamped = _mm_min_ps(_mm_max_ps(v, low), high);
        return _mm_and_ps(clamped, _mm_cmpeq_ps(_mm_sub_ps(v, v), zero));
    };
    if constexpr (Channels == 1) {
        for (; i + 4 <= frames; i += 4)
            _mm_storeu_ps(out + i, clean(_mm_loadu_ps(in + i)));
    } else {
        const __m128 half = _mm_set1_ps(0.5f);
        for (; i + 4 <= frames; i += 4) {
            const __m128 a = clean(_mm_loadu_ps(in + 2 * i)), b = clean(_mm_loadu_ps(in + 2 * i + 4));
            const __m128 left = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 right = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
            _mm_storeu_ps(out + i, _mm_mul_ps(_mm_add_ps(left, right), half));
        }
    }
#endif
    for (; i < frames; ++i) {
        if constexpr (Channels == 1)
            out[i] = cleanFloat(in[i]);
        else
            out[i] = (cleanFloat(in[2 * i]) + cleanFloat(in[2 * i + 1])) * 0.5f;
    }
}

// Averages all channels of each frame into one float sample (full scale ±1).
template <typename T> void downmix(const void *data, quint32 frames, int channels, float *out)
{
    const T *in = static_cast<const T *>(data);
    if constexpr (std::is_same_v<T, float>) {
        if (channels == 1)
            return downmixFloat<1>(in, frames, out);
        if (channels == 2)
            return downmixFloat<2>(in, frames, out);
    }
    if (channels == 1) {
        for (quint32 i = 0; i < frames; ++i)
            out[i] = sampleToFloat(in[i]);
        return;
    }
    const float scale = 1.0f / float(channels);
    for (quint32 i = 0; i < frames; ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += sampleToFloat(in[c]);
        out[i] = sum * scale;
        in += channels;
    }
}

// Saturates instead of wrapping: an overdriven input stays at full scale with its sign.
inline qint16 floatToInt16(float v)
{
    const float s = v * 32768.0f;
    if (s >= 32767.0f)
        return 32767;
    if (s <= -32768.0f)
        return -32768;
    if (std::isnan(s))
        return 0;
    return qint16(std::lrintf(s));
}

} // namespace

struct PCMConverter::Private {
    ~Private() { dropResampler(); }

    void dropResampler()
    {
        if (resampler)
            soxr_delete(resampler);
        resampler = nullptr;
    }

    void setUp(const AudioFormat &format)
    {
        dropResampler();
        inputFormat = format;
        usable = false;
        ++setups;
        if (!format.isSupported())
            return;
        if (format.sampleRate == PCMConverter::sampleRate) {
            usable = true; // only downmix and sample conversion
            return;
        }
        // Same filter as sox's default `rate` (HQ, linear phase). No dither: silence must stay
        // exactly zero, and at 16 bits its noise buys nothing for speech.
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
        io.flags |= SOXR_NO_DITHER;
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        resampler = soxr_create(format.sampleRate, PCMConverter::sampleRate, 1, &error, &io, &quality, &runtime);
        if (error) {
            dropResampler();
            return;
        }
        usable = true;
    }

    std::optional<AudioFormat> inputFormat;
    soxr_t resampler = nullptr;
    bool usable = false;
    int setups = 0;
    std::vector<float> mono; // scratch, kept to avoid an allocation per buffer
};

PCMConverter::PCMConverter() : d(std::make_unique<Private>()) {}

PCMConverter::~PCMConverter() = default;

int PCMConverter::setupCount() const
{
    return d->setups;
}

std::optional<QByteArray> PCMConverter::convert(const AudioFormat &format, const void *data, quint32 frameLength)
{
    // An empty buffer changes nothing, not even the format the converter is set up for.
    if (frameLength == 0 || !data)
        return std::nullopt;
    if (!d->inputFormat || *d->inputFormat != format)
        d->setUp(format);
    if (!d->usable)
        return std::nullopt;

    const double capacityFrames = std::floor(double(frameLength) * sampleRate / format.sampleRate) + 64;
    if (capacityFrames > double(std::numeric_limits<int>::max() / 2))
        return std::nullopt;
    const qsizetype capacity = qsizetype(capacityFrames);

    const bool int16Mono = format.sampleType == AudioFormat::SampleType::Int16 && format.channels == 1;
    if (!d->resampler && int16Mono) {
        QByteArray out(qsizetype(frameLength) * 2, Qt::Uninitialized);
        if constexpr (Q_BYTE_ORDER == Q_LITTLE_ENDIAN)
            std::memcpy(out.data(), data, size_t(frameLength) * 2);
        else
            qToLittleEndian<qint16>(data, frameLength, out.data());
        return out;
    }

    d->mono.resize(frameLength);
    switch (format.sampleType) {
    case AudioFormat::SampleType::Int16:
        downmix<qint16>(data, frameLength, format.channels, d->mono.data());
        break;
    case AudioFormat::SampleType::Int32:
        downmix<qint32>(data, frameLength, format.channels, d->mono.data());
        break;
    case AudioFormat::SampleType::Float32:
        downmix<float>(data, frameLength, format.channels, d->mono.data());
        break;
    case AudioFormat::SampleType::Float64:
        downmix<double>(data, frameLength, format.channels, d->mono.data());
        break;
    }

    QByteArray out(capacity * 2, Qt::Uninitialized);
    auto *samples = reinterpret_cast<qint16 *>(out.data());
    size_t produced = 0;
    if (d->resampler) {
        // The input is never marked as ended, so the filter's tail carries over to the next buffer.
        // No `idone`: soxr then takes the whole buffer; output beyond the capacity stays queued in it.
        if (soxr_process(d->resampler, d->mono.data(), frameLength, nullptr, samples, size_t(capacity), &produced))
            return std::nullopt;
    } else {
        std::transform(d->mono.begin(), d->mono.end(), samples, floatToInt16);
        produced = frameLength;
    }
    if (produced == 0)
        return std::nullopt;
    if constexpr (Q_BYTE_ORDER != Q_LITTLE_ENDIAN)
        qToLittleEndian<qint16>(samples, qsizetype(produced), samples);
    out.resize(qsizetype(produced) * 2);
    return out;
}
