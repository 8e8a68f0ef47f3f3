// CPU cost of listening: a minute of sound played into the default output (by pacat, with the
// 50 ms latency a call application might ask for), captured from its monitor, converted and sent
// by a real speech stream to a loopback speech service. Reports this process's CPU against wall
// time, in total (an upper bound: the loopback service's receiving runs on the main thread here)
// and per thread: "tovrin-sysaudio" is capture and conversion, the stream's thread the sending.
// Target: under 1 % of one core. Run inside scripts/test-env.sh.
#include "audio/PCMConverter.h"
#include "audio/SystemAudioCapture.h"
#include "speech/DeepgramStream.h"
#include "support/LoopbackSpeechService.h"
#include "support/PulseTonePlayer.h"
#include "support/TestUtil.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

constexpr int listenSeconds = 60;

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Runs the event loop, sleeping while idle, for `ms`; or, with `done`, until it holds (polling:
// only for setting up, never while measuring).
void serveFor(int ms, const std::function<bool()> &done = {})
{
    if (!done) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
        return;
    }
    const QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired() && !done())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

// CPU seconds of each of this process's threads, by thread name.
std::map<std::string, double> threadCpuSeconds()
{
    std::map<std::string, double> out;
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream commFile(task.path() / "comm"), statFile(task.path() / "stat");
        std::string comm, stat;
        std::getline(commFile, comm);
        std::getline(statFile, stat);
        // Fields after the parenthesised name: state is 3rd, utime 14th, stime 15th.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = std::stod(field);
            if (i == 15)
                stime = std::stod(field);
        }
        out[comm] += (utime + stime) / tick;
    }
    return out;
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
        const auto threadsBefore = threadCpuSeconds();
        const double cpuBefore = processCpuSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        serveFor(listenSeconds * 1000);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        const double cpu = processCpuSeconds() - cpuBefore;
        for (const auto &[name, seconds] : threadCpuSeconds()) {
            const double used = seconds - (threadsBefore.count(name) ? threadsBefore.at(name) : 0.0);
            if (used > 0)
                state.counters["cpu_percent:" + name] = 100.0 * used / wall;
        }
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

// main: bench/BenchMain.cpp
