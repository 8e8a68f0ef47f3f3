#include "support/AudioSignal.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace AudioSignal {

QByteArray sine(const AudioFormat &format, double frequency, double seconds, double amplitude,
                const QList<double> &channelGains, qint64 startFrame)
{
    const qint64 frames = qint64(std::llround(seconds * format.sampleRate));
    QByteArray out(frames * format.bytesPerFrame(), Qt::Uninitialized);
    char *p = out.data();
    for (qint64 i = 0; i < frames; ++i) {
        const double v =
            amplitude * std::sin(2 * std::numbers::pi * frequency * double(startFrame + i) / format.sampleRate);
        for (int c = 0; c < format.channels; ++c) {
            const double x = v * (c < channelGains.size() ? channelGains[c] : 1.0);
            switch (format.sampleType) {
            case AudioFormat::SampleType::Int16: {
                const qint16 s = qint16(std::clamp(std::lround(x * 32767.0), -32768L, 32767L));
                std::memcpy(p, &s, 2), p += 2;
                break;
            }
            case AudioFormat::SampleType::Int32: {
                const qint32 s = qint32(std::clamp(std::llround(x * 2147483647.0), -2147483648LL, 2147483647LL));
                std::memcpy(p, &s, 4), p += 4;
                break;
            }
            case AudioFormat::SampleType::Float32: {
                const float s = float(x);
                std::memcpy(p, &s, 4), p += 4;
                break;
            }
            case AudioFormat::SampleType::Float64:
                std::memcpy(p, &x, 8), p += 8;
                break;
            }
        }
    }
    return out;
}

std::vector<qint16> samples(const QByteArray &chunk)
{
    std::vector<qint16> s(size_t(chunk.size() / 2));
    if (!s.empty())
        qFromLittleEndian<qint16>(chunk.constData(), qsizetype(s.size()), s.data());
    return s;
}

static size_t clampCount(const std::vector<qint16> &s, size_t from, size_t count)
{
    return from >= s.size() ? 0 : std::min(count, s.size() - from);
}

double rms(const std::vector<qint16> &s, size_t from, size_t count)
{
    count = clampCount(s, from, count);
    if (count == 0)
        return 0;
    double sum = 0;
    for (size_t i = from; i < from + count; ++i)
        sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(count)) / 32768.0;
}

double toneShare(const std::vector<qint16> &s, double frequency, double sampleRate, size_t from, size_t count)
{
    count = clampCount(s, from, count);
    if (count == 0)
        return 0;
    const double w = 2 * std::numbers::pi * frequency / sampleRate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0, energy = 0;
    for (size_t i = from; i < from + count; ++i) {
        const double x = s[i];
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += x * x;
    }
    if (energy <= 0)
        return 0;
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2.0 * power / double(count) / energy;
}

double toneSeconds(const std::vector<qint16> &s, double frequency, double sampleRate)
{
    const auto window = size_t(sampleRate / 10);
    double samples = 0;
    for (size_t at = 0; at + window <= s.size(); at += window) {
        if (rms(s, at, window) < 0.02)
            continue;
        // A window the tone covers only in part holds about that part of its energy at the tone.
        const double share = toneShare(s, frequency, sampleRate, at, window);
        if (share >= 0.3)
            samples += share * double(window);
    }
    return samples / sampleRate;
}

} // namespace AudioSignal
