// Converting 48 kHz stereo float to audio chunks: our converter in 4096-frame buffers against sox
// doing the same conversion of the same samples from a raw file, and against the plain loop any
// converter needs at least (average the channels, soxr_process with the same filter, 4096 frames
// at a time, no checks), in the same run. Each reports the real-time factor (audio seconds
// converted per second) and the SNR of a 1 kHz tone afterwards.
#include "audio/PCMConverter.h"
#include "support/AudioSignal.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <sys/resource.h>
#include <vector>

namespace {

constexpr double seconds = 60;
const AudioFormat inputFormat{AudioFormat::SampleType::Float32, 48000, 2};

// A minute of speech-band content: a few tones and some noise, different in each channel.
const QByteArray &programme()
{
    static const QByteArray data = [] {
        QByteArray a = AudioSignal::sine(inputFormat, 220, seconds, 0.3, {1.0, 0.6});
        const QByteArray b = AudioSignal::sine(inputFormat, 1730, seconds, 0.2, {0.4, 1.0});
        auto *x = reinterpret_cast<float *>(a.data());
        const auto *y = reinterpret_cast<const float *>(b.constData());
        QRandomGenerator rng(7);
        for (qsizetype i = 0; i < a.size() / 4; ++i)
            x[i] += y[i] + float(rng.generateDouble() - 0.5) * 0.05f;
        return a;
    }();
    return data;
}

const QByteArray &testTone()
{
    static const QByteArray data = AudioSignal::sine(inputFormat, 1000, 5, 0.5);
    return data;
}

QByteArray convertWithUs(const QByteArray &input)
{
    PCMConverter converter;
    QByteArray out;
    const int bpf = inputFormat.bytesPerFrame();
    const qsizetype frames = input.size() / bpf;
    for (qsizetype at = 0; at < frames; at += 4096) {
        const auto n = quint32(std::min<qsizetype>(4096, frames - at));
        if (auto chunk = converter.convert(inputFormat, input.constData() + at * bpf, n))
            out += *chunk;
    }
    return out;
}

// The floor: the same resampler set up the same way, fed a plain average of the two channels.
QByteArray convertWithPlainLoop(const QByteArray &input)
{
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
    io.flags |= SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_t resampler = soxr_create(48000, 16000, 1, nullptr, &io, &quality, &runtime);
    const auto *in = reinterpret_cast<const float *>(input.constData());
    const size_t frames = size_t(input.size()) / 8;
    std::vector<float> mono(4096);
    QByteArray out(qsizetype(frames / 3 + 4096) * 2, Qt::Uninitialized);
    auto *samples = reinterpret_cast<qint16 *>(out.data());
    size_t total = 0;
    for (size_t at = 0; at < frames; at += 4096) {
        const size_t n = std::min<size_t>(4096, frames - at);
        for (size_t i = 0; i < n; ++i)
            mono[i] = (in[2 * (at + i)] + in[2 * (at + i) + 1]) * 0.5f;
        size_t produced = 0;
        soxr_process(resampler, mono.data(), n, nullptr, samples + total, size_t(out.size() / 2) - total, &produced);
        total += produced;
    }
    soxr_delete(resampler);
    out.resize(qsizetype(total) * 2);
    return out;
}

QByteArray convertWithSox(const QTemporaryDir &dir, const QByteArray &input, bool keepOutput)
{
    const QString in = dir.filePath("in.raw"), out = dir.filePath("out.raw");
    QFile f(in);
    if (f.size() != input.size()) {
        f.open(QIODevice::WriteOnly);
        f.write(input);
        f.close();
    }
    QProcess::execute("sox", {"-t", "raw", "-r", "48000", "-e", "floating-point", "-b", "32", "-c", "2", in,
                              "-t", "raw", "-r", "16000", "-e", "signed-integer", "-b", "16", "-c", "1", out});
    if (!keepOutput)
        return {};
    QFile o(out);
    o.open(QIODevice::ReadOnly);
    return o.readAll();
}

// Signal-to-noise ratio of a converted 1 kHz tone: least-squares fit of the tone over the middle
// of the output, residual as noise.
double toneSnrDb(const QByteArray &chunk)
{
    const auto s = AudioSignal::samples(chunk);
    const size_t from = s.size() / 4, to = s.size() * 3 / 4;
    const double w = 2 * std::numbers::pi * 1000 / 16000;
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (size_t i = from; i < to; ++i) {
        const double si = std::sin(w * double(i)), ci = std::cos(w * double(i)), x = s[i] / 32768.0;
        ss += si * si, cc += ci * ci, sc += si * ci, xs += x * si, xc += x * ci;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    double signal = 0, noise = 0;
    for (size_t i = from; i < to; ++i) {
        const double fit = a * std::sin(w * double(i)) + b * std::cos(w * double(i));
        const double e = s[i] / 32768.0 - fit;
        signal += fit * fit, noise += e * e;
    }
    return 10 * std::log10(signal / noise);
}

double cpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_PCMConverter(benchmark::State &state)
{
    const QByteArray &input = programme();
    for (auto _ : state)
        benchmark::DoNotOptimize(convertWithUs(input));
    state.counters["realtime_x"] =
        benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["snr_dB"] = toneSnrDb(convertWithUs(testTone()));
}

void BM_PlainLoop(benchmark::State &state)
{
    const QByteArray &input = programme();
    for (auto _ : state)
        benchmark::DoNotOptimize(convertWithPlainLoop(input));
    state.counters["realtime_x"] =
        benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["snr_dB"] = toneSnrDb(convertWithPlainLoop(testTone()));
}

void BM_Sox(benchmark::State &state)
{
    QTemporaryDir dir;
    const QByteArray &input = programme();
    convertWithSox(dir, input, false); // writes the input file outside the timing
    double cpu = 0;
    for (auto _ : state) {
        const double before = cpuSeconds(RUSAGE_CHILDREN);
        const auto start = std::chrono::steady_clock::now();
        convertWithSox(dir, input, false);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        cpu += cpuSeconds(RUSAGE_CHILDREN) - before;
    }
    state.counters["realtime_x"] =
        benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["cpu_realtime_x"] = seconds * double(state.iterations()) / cpu;
    QTemporaryDir toneDir;
    state.counters["snr_dB"] = toneSnrDb(convertWithSox(toneDir, testTone(), true));
}

} // namespace

BENCHMARK(BM_PCMConverter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sox)->Unit(benchmark::kMillisecond)->UseManualTime();

// main: bench/BenchMain.cpp
