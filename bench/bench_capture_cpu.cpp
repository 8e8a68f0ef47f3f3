// CPU cost of listening: a minute of sound played into the default output, captured from its
// monitor, converted and sent by a real speech stream to a loopback speech service. Counts all of
// this process's CPU (the loopback service's receiving included, so it is an upper bound) against
// wall time. Target: under 1 % of one core. Run inside scripts/test-env.sh.
#include "audio/SystemAudioCapture.h"
#include "speech/DeepgramStream.h"
#include "support/LoopbackSpeechService.h"
#include "support/PulseTonePlayer.h"
#include "support/TestUtil.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <ctime>

namespace {

constexpr int listenSeconds = 60;

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void serveFor(int ms, const std::function<bool()> &done = {})
{
    const QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired() && !(done && done()))
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

void captureConvertSend(benchmark::State &state)
{
    LoopbackSpeechService service;
    DeepgramStream stream(
        QStringLiteral("Interviewer"),
        [] { return QtFuture::makeReadyFuture(Result<QString>(QStringLiteral("speech-token"))); }, service.url());
    stream.start();
    serveFor(10000, [&] { return service.openConnections() == 1; });
    if (service.openConnections() != 1) {
        state.SkipWithError("the speech stream did not connect");
        return;
    }

    SystemAudioCapture capture;
    std::atomic<qint64> chunks{0}, bytes{0};
    QPointer<DeepgramStream> target(&stream);
    capture.onAudio = [&stream, &chunks, &bytes](const QByteArray &chunk) {
        stream.send(chunk);
        ++chunks;
        bytes += chunk.size();
    };
    const auto started = TestUtil::await(capture.start());
    if (!started || !started->ok()) {
        state.SkipWithError("system audio capture did not start (run inside scripts/test-env.sh)");
        return;
    }
    PulseTonePlayer sound(QStringLiteral("tovrin_test_sink"), 440, listenSeconds + 5);
    serveFor(1000); // settle: first fragments, first allocations

    for (auto _ : state) {
        const qint64 chunksBefore = chunks, bytesBefore = bytes;
        const qsizetype framesBefore = service.binaryFrames().size();
        const double cpuBefore = processCpuSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        serveFor(listenSeconds * 1000);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        const double cpu = processCpuSeconds() - cpuBefore;
        state.SetIterationTime(wall);
        state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
        state.counters["chunks_per_s"] = double(chunks - chunksBefore) / wall;
        state.counters["audio_s_sent"] = double(bytes - bytesBefore) / PCMConverter::bytesPerSecond;
        state.counters["frames_received"] = double(service.binaryFrames().size() - framesBefore);
    }
    capture.stop();
    stream.stop();
}

} // namespace

BENCHMARK(captureConvertSend)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
