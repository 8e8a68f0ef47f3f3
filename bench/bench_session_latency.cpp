// From a speech-final result leaving the speech service to the answer request reaching the
// product server: the whole engine path (real stream, real client, both over loopback sockets),
// with stand-in captures. Target: under 5 ms median (measure a build without sanitizers).
#include "support/SessionHarness.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> samples, double p)
{
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, size_t(p * double(samples.size())))];
}

void speechFinalToAnswerRequest(benchmark::State &state)
{
    SessionHarness h;
    if (!h.startConnected()) {
        state.SkipWithError("the interviewer's stream did not connect");
        return;
    }

    std::vector<double> samples;
    int round = 0;
    // Waits, serving the event loop without sleeping, until the server has one request more.
    const auto measureOne = [&](bool &ok) {
        // Each question goes alone: the one before has aged out of the transcript.
        h.advance(SessionController::transcriptWindow + 1);
        const QString question = QStringLiteral("Why did you pick design number %1?").arg(++round);
        const qsizetype before = h.http.requests("/answer").size();
        const Clock::time_point start = Clock::now();
        h.say(LoopbackSpeechService::results(question, true, true));
        const Clock::time_point giveUp = start + std::chrono::seconds(10);
        while (h.http.requests("/answer").size() == before && Clock::now() < giveUp)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const QList<LoopbackHttpServer::Request> requests = h.http.requests("/answer");
        ok = requests.size() == before + 1 &&
             requests.last().json().value(QLatin1String("question")).toString() == question;
        return seconds;
    };

    bool ok = true;
    for (int i = 0; i < 10 && ok; ++i) // warm-up: connections, first allocations
        measureOne(ok);
    for (auto _ : state) {
        const double seconds = measureOne(ok);
        if (!ok) {
            state.SkipWithError("the answer request did not arrive, or carried another question");
            return;
        }
        state.SetIterationTime(seconds);
        samples.push_back(seconds * 1000);
    }
    state.counters["median_ms"] = percentile(samples, 0.5);
    state.counters["p90_ms"] = percentile(samples, 0.9);
    state.counters["max_ms"] = percentile(samples, 1.0);
}

} // namespace

BENCHMARK(speechFinalToAnswerRequest)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);

// main: bench/BenchMain.cpp
