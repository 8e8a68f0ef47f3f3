#include "audio/PCMConverter.h"
#include "support/AudioSignal.h"

#include <QRandomGenerator>
#include <QTest>

#include <climits>
#include <cmath>

using SampleType = AudioFormat::SampleType;
Q_DECLARE_METATYPE(SampleType)

namespace {

// Feeds `input` (interleaved frames of `format`) through `converter` in pieces of `pieceFrames`.
QList<QByteArray> feed(PCMConverter &converter, const AudioFormat &format, const QByteArray &input, quint32 pieceFrames)
{
    QList<QByteArray> chunks;
    const int bpf = format.bytesPerFrame();
    const qsizetype frames = input.size() / bpf;
    for (qsizetype at = 0; at < frames; at += pieceFrames) {
        const quint32 n = quint32(std::min<qsizetype>(pieceFrames, frames - at));
        if (auto chunk = converter.convert(format, input.constData() + at * bpf, n))
            chunks.append(*chunk);
    }
    return chunks;
}

QByteArray joined(const QList<QByteArray> &chunks)
{
    QByteArray all;
    for (const auto &c : chunks)
        all += c;
    return all;
}

quint32 capacityFor(quint32 frames, double rate)
{
    return quint32(std::floor(double(frames) * 16000.0 / rate)) + 64;
}

} // namespace

class TestPCMConverter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void convertsAnyFormatToChunks_data();
    void convertsAnyFormatToChunks();
    void fortyEightKStereoGivesAThird();
    void chunkFormatPassesThrough();
    void emptyInputChangesNothing();
    void unconvertibleFormatGivesNothing_data();
    void unconvertibleFormatGivesNothing();
    void formatChangeMakesNewResampler();
    void stateCarriesAcrossBuffers();
    void downmixUsesEveryChannel_data();
    void downmixUsesEveryChannel();
    void clipsInsteadOfWrapping_data();
    void clipsInsteadOfWrapping();
    void nonFiniteSamplesAreSilence_data();
    void nonFiniteSamplesAreSilence();
    void overdrivenChannelsAreClampedBeforeMixing_data();
    void overdrivenChannelsAreClampedBeforeMixing();
    void floatSamplesExactlyAtAnyLength_data();
    void floatSamplesExactlyAtAnyLength();
};

void TestPCMConverter::convertsAnyFormatToChunks_data()
{
    QTest::addColumn<SampleType>("type");
    QTest::addColumn<double>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<double>("frequency");

    QTest::newRow("int16 8k mono") << SampleType::Int16 << 8000.0 << 1 << 1000.0;
    QTest::newRow("int16 44.1k stereo") << SampleType::Int16 << 44100.0 << 2 << 440.0;
    QTest::newRow("int32 48k stereo") << SampleType::Int32 << 48000.0 << 2 << 3000.0;
    QTest::newRow("float32 48k stereo") << SampleType::Float32 << 48000.0 << 2 << 1000.0;
    QTest::newRow("float32 96k 6ch") << SampleType::Float32 << 96000.0 << 6 << 7000.0;
    QTest::newRow("float32 16k stereo") << SampleType::Float32 << 16000.0 << 2 << 1000.0;
    QTest::newRow("float64 22.05k mono") << SampleType::Float64 << 22050.0 << 1 << 2500.0;
    QTest::newRow("float64 48k 4ch") << SampleType::Float64 << 48000.0 << 4 << 500.0;
    QTest::newRow("int32 16k mono") << SampleType::Int32 << 16000.0 << 1 << 700.0;
}

void TestPCMConverter::convertsAnyFormatToChunks()
{
    QFETCH(SampleType, type);
    QFETCH(double, rate);
    QFETCH(int, channels);
    QFETCH(double, frequency);

    const AudioFormat format{type, rate, channels};
    const double seconds = 2.0, amplitude = 0.5;
    const QByteArray input = AudioSignal::sine(format, frequency, seconds, amplitude);
    PCMConverter converter;
    const QList<QByteArray> chunks = feed(converter, format, input, 4096);

    QVERIFY(!chunks.isEmpty());
    for (const QByteArray &c : chunks) {
        QCOMPARE(c.size() % 2, 0);
        QVERIFY(quint32(c.size() / 2) <= capacityFor(4096, rate));
    }
    const QByteArray all = joined(chunks);
    // Duration of the output, from its size alone, matches the input's, less the filter's delay
    // (under 0.1 s; the tail comes out with the next buffers).
    const double outSeconds = all.size() / PCMConverter::bytesPerSecond;
    QVERIFY2(outSeconds > seconds - 0.1 && outSeconds <= seconds, qPrintable(QString::number(outSeconds)));

    const auto s = AudioSignal::samples(all);
    const size_t from = s.size() / 4, count = s.size() / 2;
    QVERIFY2(AudioSignal::toneShare(s, frequency, 16000, from, count) > 0.95, "tone lost");
    QVERIFY2(AudioSignal::toneShare(s, frequency * 1.37, 16000, from, count) < 0.01, "energy elsewhere");
    QVERIFY(std::abs(AudioSignal::rms(s, from, count) - amplitude / std::sqrt(2.0)) < 0.01);
}

void TestPCMConverter::fortyEightKStereoGivesAThird()
{
    const AudioFormat format{SampleType::Float32, 48000, 2};
    PCMConverter converter;
    qint64 inFrames = 0, outFrames = 0;
    for (int i = 0; i < 30; ++i) {
        const QByteArray buffer = AudioSignal::sine(format, 440, 0.1, 0.5, {}, inFrames);
        QCOMPARE(buffer.size(), 4800 * 8);
        inFrames += 4800;
        const auto chunk = converter.convert(format, buffer.constData(), 4800);
        if (!chunk)
            continue;
        QVERIFY(chunk->size() / 2 <= 1664);
        outFrames += chunk->size() / 2;
    }
    QVERIFY(outFrames <= inFrames / 3);
    QVERIFY2(outFrames > inFrames / 3 - 800, qPrintable(QString::number(outFrames)));
    QCOMPARE(converter.setupCount(), 1);
}

void TestPCMConverter::chunkFormatPassesThrough()
{
    const AudioFormat format{SampleType::Int16, 16000, 1};
    PCMConverter converter;
    for (quint32 frames : {1u, 4096u, 333u, 16000u}) {
        QByteArray input(frames * 2, Qt::Uninitialized);
        QRandomGenerator rng(frames);
        for (quint32 i = 0; i < frames; ++i)
            reinterpret_cast<quint16 *>(input.data())[i] = quint16(rng.generate());
        const auto out = converter.convert(format, input.constData(), frames);
        QVERIFY(out);
        QCOMPARE(*out, input);
    }
}

void TestPCMConverter::emptyInputChangesNothing()
{
    const AudioFormat format{SampleType::Float32, 48000, 2};
    const QByteArray input = AudioSignal::sine(format, 1000, 1.0);
    const float dummy = 0;

    PCMConverter plain, interrupted;
    QByteArray plainOut, interruptedOut;
    const int bpf = format.bytesPerFrame();
    for (qsizetype at = 0; at < input.size() / bpf; at += 4096) {
        const quint32 n = quint32(std::min<qsizetype>(4096, input.size() / bpf - at));
        plainOut += plain.convert(format, input.constData() + at * bpf, n).value_or(QByteArray());
        const int setups = interrupted.setupCount();
        // Empty buffers, also in other formats, neither deliver nor disturb the resampler.
        QVERIFY(!interrupted.convert(format, &dummy, 0));
        QVERIFY(!interrupted.convert(AudioFormat{SampleType::Int16, 44100, 1}, &dummy, 0));
        QVERIFY(!interrupted.convert(format, nullptr, 0));
        QCOMPARE(interrupted.setupCount(), setups);
        interruptedOut += interrupted.convert(format, input.constData() + at * bpf, n).value_or(QByteArray());
    }
    QCOMPARE(interrupted.setupCount(), 1);
    QVERIFY(!plainOut.isEmpty());
    QCOMPARE(interruptedOut, plainOut);
}

void TestPCMConverter::unconvertibleFormatGivesNothing_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<int>("channels");
    QTest::newRow("zero rate") << 0.0 << 2;
    QTest::newRow("zero channels") << 48000.0 << 0;
    QTest::newRow("negative rate") << -48000.0 << 1;
    QTest::newRow("negative channels") << 48000.0 << -2;
    QTest::newRow("NaN rate") << std::nan("") << 1;
    QTest::newRow("infinite rate") << double(INFINITY) << 1;
    // No frame in a tenth of a second; a resampler set-up that takes minutes; a frame size that
    // overflows and reads past the buffer.
    QTest::newRow("5 Hz") << 5.0 << 1;
    QTest::newRow("999 Hz") << 999.0 << 1;
    QTest::newRow("1e14 Hz") << 1e14 << 1;
    QTest::newRow("channels past INT_MAX/8") << 48000.0 << (INT_MAX / 8 + 1);
    QTest::newRow("65 channels") << 48000.0 << 65;
}

void TestPCMConverter::unconvertibleFormatGivesNothing()
{
    QFETCH(double, rate);
    QFETCH(int, channels);
    const QByteArray junk(4096 * 16, '\x7f');
    PCMConverter converter;
    const AudioFormat format{SampleType::Float32, rate, channels};
    QVERIFY(!format.isSupported());
    QCOMPARE(format.bytesPerFrame(), 0);
    QVERIFY(!converter.convert(format, junk.constData(), 1));
    QVERIFY(!converter.convert(format, junk.constData(), 1));
    // The next good buffer is tried afresh.
    const AudioFormat good{SampleType::Float32, 48000, 2};
    const QByteArray tone = AudioSignal::sine(good, 1000, 0.1);
    QVERIFY(converter.convert(good, tone.constData(), quint32(tone.size() / 8)));
}

void TestPCMConverter::formatChangeMakesNewResampler()
{
    const AudioFormat stereo48{SampleType::Float32, 48000, 2};
    const AudioFormat mono44{SampleType::Int16, 44100, 1};
    PCMConverter converter;

    feed(converter, stereo48, AudioSignal::sine(stereo48, 1000, 0.3), 4096);
    QCOMPARE(converter.setupCount(), 1);

    const auto first = joined(feed(converter, mono44, AudioSignal::sine(mono44, 600, 0.5), 4096));
    QCOMPARE(converter.setupCount(), 2);
    const auto second = joined(feed(converter, mono44, AudioSignal::sine(mono44, 600, 1.0, 0.5, {}, 22050), 4096));
    QCOMPARE(converter.setupCount(), 2);

    // The second format's resampler ran on without a seam: the whole run is one clean tone.
    const auto s = AudioSignal::samples(first + second);
    QVERIFY(AudioSignal::toneShare(s, 600, 16000, 400, s.size() - 400) > 0.99);

    feed(converter, stereo48, AudioSignal::sine(stereo48, 1000, 0.1), 4096);
    QCOMPARE(converter.setupCount(), 3);
}

void TestPCMConverter::stateCarriesAcrossBuffers()
{
    const AudioFormat format{SampleType::Float32, 44100, 2};
    const QByteArray input = AudioSignal::sine(format, 1234, 1.5);
    PCMConverter whole;
    const auto reference = AudioSignal::samples(joined(feed(whole, format, input, quint32(input.size()))));
    for (quint32 piece : {4096u, 1000u, 37u}) {
        PCMConverter pieces;
        const auto s = AudioSignal::samples(joined(feed(pieces, format, input, piece)));
        const size_t common = std::min(s.size(), reference.size());
        QVERIFY(common > reference.size() - 400);
        int worst = 0;
        for (size_t i = 0; i < common; ++i)
            worst = std::max(worst, std::abs(int(s[i]) - int(reference[i])));
        QVERIFY2(worst <= 1, qPrintable(QStringLiteral("piece %1: off by %2").arg(piece).arg(worst)));
    }
}

void TestPCMConverter::downmixUsesEveryChannel_data()
{
    QTest::addColumn<double>("rate");
    QTest::addColumn<QList<double>>("gains");
    QTest::newRow("right only") << 48000.0 << QList<double>{0, 1};
    QTest::newRow("left only") << 48000.0 << QList<double>{1, 0};
    QTest::newRow("last of six") << 48000.0 << QList<double>{0, 0, 0, 0, 0, 1};
    QTest::newRow("right only, 16k") << 16000.0 << QList<double>{0, 1};
    QTest::newRow("uneven") << 44100.0 << QList<double>{1, 0.5, 0};
    QTest::newRow("opposite phase cancels") << 48000.0 << QList<double>{1, -1};
}

void TestPCMConverter::downmixUsesEveryChannel()
{
    QFETCH(double, rate);
    QFETCH(QList<double>, gains);
    const AudioFormat format{SampleType::Float32, rate, int(gains.size())};
    const double amplitude = 0.6;
    PCMConverter converter;
    const auto s = AudioSignal::samples(
        joined(feed(converter, format, AudioSignal::sine(format, 800, 1.0, amplitude, gains), 4096)));
    double mean = 0;
    for (double g : gains)
        mean += g / double(gains.size());
    const double expected = std::abs(mean) * amplitude / std::sqrt(2.0);
    const size_t from = s.size() / 4, count = s.size() / 2;
    QVERIFY2(std::abs(AudioSignal::rms(s, from, count) - expected) < 0.005,
             qPrintable(QString::number(AudioSignal::rms(s, from, count))));
    if (expected > 0)
        QVERIFY(AudioSignal::toneShare(s, 800, 16000, from, count) > 0.99);
}

void TestPCMConverter::clipsInsteadOfWrapping_data()
{
    QTest::addColumn<SampleType>("type");
    QTest::addColumn<double>("rate");
    QTest::newRow("float32 16k") << SampleType::Float32 << 16000.0;
    QTest::newRow("float32 48k") << SampleType::Float32 << 48000.0;
    QTest::newRow("float64 44.1k") << SampleType::Float64 << 44100.0;
    QTest::newRow("int32 48k, full scale") << SampleType::Int32 << 48000.0;
}

void TestPCMConverter::clipsInsteadOfWrapping()
{
    QFETCH(SampleType, type);
    QFETCH(double, rate);
    const AudioFormat format{type, rate, 2};
    // Float inputs run far over full scale; an integer one sits at full scale, where the
    // resampler's ripple overshoots.
    const double amplitude = type == SampleType::Int32 ? 1.0 : 3.0;
    PCMConverter converter;
    const auto s =
        AudioSignal::samples(joined(feed(converter, format, AudioSignal::sine(format, 300, 1.0, amplitude), 4096)));
    QVERIFY(s.size() > 15000);
    int top = 0, bottom = 0, jump = 0;
    for (size_t i = 1; i < s.size(); ++i) {
        top = std::max<int>(top, s[i]);
        bottom = std::min<int>(bottom, s[i]);
        jump = std::max(jump, std::abs(int(s[i]) - int(s[i - 1])));
    }
    if (type != SampleType::Int32) {
        QCOMPARE(top, 32767);
        QCOMPARE(bottom, -32768);
    }
    // A 300 Hz sine moves at most about 4 000 per sample at full scale, and the corners of one
    // clipped at the input ring up to about three times that; wrapping jumps by ~65 000.
    QVERIFY2(jump < 16000, qPrintable(QString::number(jump)));
}

void TestPCMConverter::nonFiniteSamplesAreSilence_data()
{
    QTest::addColumn<SampleType>("type");
    QTest::addColumn<double>("rate");
    QTest::newRow("float32 48k") << SampleType::Float32 << 48000.0;
    QTest::newRow("float32 16k") << SampleType::Float32 << 16000.0;
    QTest::newRow("float64 44.1k") << SampleType::Float64 << 44100.0;
}

// A damaged float buffer (NaN, infinities) must not turn into a burst at full scale.
void TestPCMConverter::nonFiniteSamplesAreSilence()
{
    QFETCH(SampleType, type);
    QFETCH(double, rate);
    const AudioFormat format{type, rate, 2};
    QByteArray input = AudioSignal::sine(format, 440, 1.0, 0.5);
    const qsizetype samples = input.size() / (type == SampleType::Float32 ? 4 : 8);
    const double bad[] = {std::nan(""), double(INFINITY), -double(INFINITY)};
    for (qsizetype i = 0; i < 6; ++i) {
        const qsizetype at = samples / 3 + i * 997;
        if (type == SampleType::Float32)
            reinterpret_cast<float *>(input.data())[at] = float(bad[i % 3]);
        else
            reinterpret_cast<double *>(input.data())[at] = bad[i % 3];
    }
    PCMConverter converter;
    const auto s = AudioSignal::samples(joined(feed(converter, format, input, 4096)));
    QVERIFY(s.size() > 15000);
    int peak = 0;
    for (const qint16 v : s)
        peak = std::max(peak, std::abs(int(v)));
    // The tone peaks at 16 384; a dropped sample dents it a little, nothing more.
    QVERIFY2(peak < 20000, qPrintable(QString::number(peak)));
}

void TestPCMConverter::floatSamplesExactlyAtAnyLength_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("frames");
    for (int channels : {1, 2})
        for (int frames : {1, 3, 4, 5, 8, 13, 64, 67})
            QTest::addRow("%d channel(s), %d frames", channels, frames) << channels << frames;
}

// Float at the chunks' own rate is only cleaned, mixed and rounded: every sample can be checked,
// wherever it falls in a buffer (the bulk of a buffer goes several frames at a time, its end one
// by one).
void TestPCMConverter::floatSamplesExactlyAtAnyLength()
{
    QFETCH(int, channels);
    QFETCH(int, frames);
    const float values[] = {0.25f,     -0.5f,     0.999f,   -1.0f,    1.0f,          2.0f,           -3e38f,
                            3e38f,     NAN,       INFINITY, -INFINITY, 1e-30f,       -0.0f,          0.123456f,
                            -0.77777f, 0.5f + 1e-7f};
    const int count = int(std::size(values));
    QByteArray input(frames * channels * 4, Qt::Uninitialized);
    auto *in = reinterpret_cast<float *>(input.data());
    for (int i = 0; i < frames * channels; ++i)
        in[i] = values[(i * 7 + frames) % count];

    const auto clean = [](float v) { return std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f; };
    QList<qint16> expected;
    for (int f = 0; f < frames; ++f) {
        const float mixed = channels == 1 ? clean(in[f]) : (clean(in[2 * f]) + clean(in[2 * f + 1])) * 0.5f;
        expected << qint16(std::clamp(std::lrintf(mixed * 32768.0f), -32768L, 32767L));
    }
    PCMConverter converter;
    const auto chunk = converter.convert({SampleType::Float32, 16000, channels}, input.constData(), quint32(frames));
    QVERIFY(chunk);
    const std::vector<qint16> got = AudioSignal::samples(*chunk);
    QCOMPARE(QList<qint16>(got.begin(), got.end()), expected);
}

QTEST_GUILESS_MAIN(TestPCMConverter)
#include "test_pcm_converter.moc"

void TestPCMConverter::overdrivenChannelsAreClampedBeforeMixing_data()
{
    QTest::addColumn<SampleType>("type");
    QTest::addColumn<double>("value");
    QTest::newRow("float32, 3e38 in both channels") << SampleType::Float32 << 3e38;
    QTest::newRow("float64, 1e300 in both channels") << SampleType::Float64 << 1e300;
    QTest::newRow("float64, -1e300 in both channels") << SampleType::Float64 << -1e300;
}

// One overdriven frame amid silence is one click at most, not a stretch of full scale.
void TestPCMConverter::overdrivenChannelsAreClampedBeforeMixing()
{
    QFETCH(SampleType, type);
    QFETCH(double, value);
    const AudioFormat format{type, 48000, 2};
    QByteArray input(format.bytesPerFrame() * 19200, '\0');
    for (int channel = 0; channel < 2; ++channel) {
        const qsizetype at = 4800 * 2 + channel;
        if (type == SampleType::Float32)
            reinterpret_cast<float *>(input.data())[at] = float(value);
        else
            reinterpret_cast<double *>(input.data())[at] = value;
    }
    PCMConverter converter;
    const auto s = AudioSignal::samples(joined(feed(converter, format, input, 4800)));
    QVERIFY(s.size() > 5000);
    int peak = 0, loud = 0;
    for (const qint16 v : s) {
        peak = std::max(peak, std::abs(int(v)));
        loud += std::abs(int(v)) > 1000;
    }
    // A full-scale impulse, downsampled by three, peaks near a third of full scale and rings
    // for a few samples.
    QVERIFY2(peak < 20000, qPrintable(QString::number(peak)));
    QVERIFY2(loud < 20, qPrintable(QString::number(loud)));
}
