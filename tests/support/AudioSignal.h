#pragma once

#include "audio/PCMConverter.h"

#include <QByteArray>
#include <QList>

#include <vector>

// Test signals and measurements for audio chunks.
namespace AudioSignal {

// `seconds` of a sine of `frequency` Hz in `format`, interleaved. `channelGains` scales each channel
// (missing entries are 1); phase continues from `startFrame`, so consecutive pieces join seamlessly.
QByteArray sine(const AudioFormat &format, double frequency, double seconds, double amplitude = 0.5,
                const QList<double> &channelGains = {}, qint64 startFrame = 0);

// The samples of an audio chunk (signed 16-bit little-endian).
std::vector<qint16> samples(const QByteArray &chunk);

// Root mean square of the samples, full scale 1.0.
double rms(const std::vector<qint16> &s, size_t from = 0, size_t count = size_t(-1));

// Share of the energy of s[from, from+count) that lies at `frequency` (Goertzel): about 1 for a pure
// tone of that frequency, near 0 for silence or another frequency.
double toneShare(const std::vector<qint16> &s, double frequency, double sampleRate = 16000.0, size_t from = 0,
                 size_t count = size_t(-1));

// How many seconds of a tone of `frequency` the samples hold, wherever they lie: each 100 ms
// window with sound counts by the share of its energy at that frequency.
double toneSeconds(const std::vector<qint16> &s, double frequency, double sampleRate = 16000.0);

} // namespace AudioSignal
