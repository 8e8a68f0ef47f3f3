// CPU cost of listening with both sources: a minute of sound played into the default output and
// into the test microphone's feed (by pacat, with the 50 ms latency a call application might ask
// for), captured from the output's monitor and from the microphone, converted and sent by two real
// speech streams to a loopback speech service. Reports this process's CPU against wall time, in
// total (an upper bound: the loopback service's receiving runs on the main thread here) and per
// thread: "tovrin-sound" is the sound-server connection's thread, where both captures read and
// convert, the streams' threads ("speech: …") the sending. Target: under 0.25 % of one core per
// source, its share of the sound thread and its sending together. Run inside scripts/test-env.sh.
#include "audio/MicCapture.h"
#include "audio/SoundServer.h"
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

// CPU seconds of each of this process's threads, by thread name: the scheduler's own count in
// nanoseconds (schedstat), where the clock-tick counts of stat would round a thread's minute of
// listening to a few ticks.
std::map<std::string, double> threadCpuSeconds()
{
    std::map<std::string, double> out;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream commFile(task.path() / "comm"), schedFile(task.path() / "schedstat");
        std::string comm;
        std::getline(commFile, comm);
        double onCpuNs = 0;
        schedFile >> onCpuNs;
        out[comm] += onCpuNs / 1e9;
    }
    return out;
}

// One source's run: its own speech stream, its capture, counts of what it sent.
struct Listener {
    explicit Listener(const QString &label, const QUrl &service)
        : stream(
              label, [] { return QtFuture::makeReadyFuture(Result<SpeechGrant>(QStringLiteral("speech-token"))); }, service)
    {
    }
    DeepgramStream stream;
    std::atomic<qint64> chunks{0}, bytes{0};
};

// Voluntary context switches (each one a sleep, so one wake-up) of each thread, by thread name.
std::map<std::string, double> threadWakeUps()
{
    std::map<std::string, double> out;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream commFile(task.path() / "comm"), statusFile(task.path() / "status");
        std::string comm, line;
        std::getline(commFile, comm);
        while (std::getline(statusFile, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                out[comm] += std::stod(line.substr(line.find(':') + 1));
        }
    }
    return out;
}

void captureConvertSend(benchmark::State &state)
{
    LoopbackSpeechService service;
    Listener interviewer(QStringLiteral("Interviewer"), service.url());
    Listener me(QStringLiteral("Me"), service.url());
    interviewer.stream.start();
    me.stream.start();
    serveFor(10000, [&] { return service.openConnections() == 2; });
    if (service.openConnections() != 2) {
        state.SkipWithError("the speech streams did not connect");
        return;
    }

    SystemAudioCapture system(SoundServer::shared());
    MicCapture mic(SoundServer::shared());
    for (auto [source, listener] : {std::pair<AudioSource *, Listener *>{&system, &interviewer}, {&mic, &me}}) {
        source->onAudio = [listener](const QByteArray &chunk) {
            listener->stream.send(chunk);
            ++listener->chunks;
            listener->bytes += chunk.size();
        };
        const auto started = TestUtil::await(source->start());
        if (!started || !started->ok()) {
            state.SkipWithError("a capture did not start (run inside scripts/test-env.sh)");
            return;
        }
    }
    // The call's audio into the default output, the user's voice into the test microphone.
    PulseTonePlayer call(QStringLiteral("tovrin_test_sink"), 440, listenSeconds + 5);
    PulseTonePlayer voice(QStringLiteral("tovrin_mic_feed"), 300, listenSeconds + 5);
    serveFor(1000); // settle: first fragments, first allocations

    for (auto _ : state) {
        const qint64 chunksBefore = interviewer.chunks + me.chunks, bytesBefore = interviewer.bytes + me.bytes;
        const qsizetype framesBefore = service.binaryFrames().size();
        const auto threadsBefore = threadCpuSeconds();
        const auto wakeUpsBefore = threadWakeUps();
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
        for (const auto &[name, count] : threadWakeUps()) {
            if (name.rfind("tovrin-", 0) == 0)
                state.counters["wakeups_per_s:" + name] =
                    (count - (wakeUpsBefore.count(name) ? wakeUpsBefore.at(name) : 0.0)) / wall;
        }
        state.SetIterationTime(wall);
        state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
        state.counters["chunks_per_s"] = double(interviewer.chunks + me.chunks - chunksBefore) / wall;
        state.counters["audio_s_sent"] =
            double(interviewer.bytes + me.bytes - bytesBefore) / PCMConverter::bytesPerSecond;
        state.counters["frames_received"] = double(service.binaryFrames().size() - framesBefore);
    }
    system.stop();
    mic.stop();
    interviewer.stream.stop();
    me.stream.stop();
}

} // namespace

BENCHMARK(captureConvertSend)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// main: bench/BenchMain.cpp
