// How fast the answer test mode shows a streamed answer, next to curl reading the same stream.
//
// One loopback server (on its own thread) serves an event stream of 2 000 text pieces. Each
// iteration runs, one after the other:
//   - `tovrin --test-answer`, which posts the request, decodes every event and prints each piece;
//   - `curl -N`, which posts the same request and prints the body bytes as they come.
// For both, "first" is the time from starting the process until the first piece's text has
// appeared on its standard output, and "total" the time until the process has exited. Process
// start-up is included for both: for tovrin that is the Qt start-up as well, which is part of
// what a user of the test mode waits for. The ratios are tovrin / curl (1.05 = 5 % slower than
// curl); both outputs are checked to hold every piece. Build without sanitizers to compare.
//
// Scenarios:
//   - answerStreamAgainstCurl/close_delimited:0 (burst, chunked): every piece is one chunk and
//     all of them are written at once, so the whole answer is waiting in the socket before either
//     program reads it. Qt's HTTP client decodes all 2 000 chunks before it hands over the first
//     byte, so "first" here is mostly start-up plus decoding the whole burst: a worst case.
//   - answerStreamAgainstCurl/close_delimited:1 (burst, close-delimited): the same pieces as one
//     body ended by closing the connection. "first" is mostly process start-up (loading the
//     shared libraries dominates tovrin's), "total" adds decoding and printing 2 000 pieces.
//   - answerStreamPacedAgainstCurl (paced, chunked): the way an answer server sends: the headers
//     at once, the first piece after 300 ms of thinking, then one piece (one chunk) about every
//     millisecond. "first" is start-up plus the think time, "total" is dominated by the server's
//     pace; this is the gap a user of the test mode actually sees.

#include "support/LoopbackHttpServer.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

namespace {

constexpr int pieceCount = 2000;
constexpr int thinkMs = 300;
constexpr int pieceIntervalMs = 1;

QByteArray pieceText(int i)
{
    return "piece " + QByteArray::number(i) + ' ';
}

QByteArray pieceEvent(int i)
{
    return QJsonDocument(QJsonObject{{"type", "text"}, {"text", QString::fromUtf8(pieceText(i))}})
        .toJson(QJsonDocument::Compact);
}

struct Timing {
    double firstMs = 0;
    double totalMs = 0;
    QByteArray out;
    bool ok = false;
};

// Runs the program to its end, reading standard output as it comes; "first" is when `firstText`
// has shown up in it (not merely the first byte, which for curl with -i would be the headers).
Timing timeProcess(const QString &program, const QStringList &arguments, const QProcessEnvironment &env,
                   const QByteArray &firstText)
{
    QProcess process;
    process.setProcessEnvironment(env);
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    Timing timing;
    if (!process.waitForStarted(10000))
        return timing;
    while (process.waitForReadyRead(60000)) {
        timing.out += process.readAllStandardOutput();
        if (timing.firstMs == 0 && timing.out.contains(firstText))
            timing.firstMs = double(clock.nsecsElapsed()) / 1e6;
    }
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(120000))
        return timing;
    timing.totalMs = double(clock.nsecsElapsed()) / 1e6;
    timing.out += process.readAllStandardOutput();
    if (timing.firstMs == 0 && timing.out.contains(firstText))
        timing.firstMs = timing.totalMs;
    timing.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return timing;
}

// Serves `script` for POST /answer and times both programs against it.
void runAgainstCurl(benchmark::State &state, const LoopbackHttpServer::Script &script)
{
    LoopbackHttpServer server(LoopbackHttpServer::Threading::OwnThread);
    server.route("POST", "/answer", script);

    // tovrin prints the texts one after the other; curl prints the event lines as served.
    QByteArray expectedText, expectedBody;
    for (int i = 0; i < pieceCount; ++i) {
        expectedText += pieceText(i);
        expectedBody += "data: " + pieceEvent(i) + "\n";
    }
    const QByteArray firstText = pieceText(0);

    QTemporaryDir config;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TOVRIN_SERVER"), server.url().toString());
    env.insert(QStringLiteral("TOVRIN_TOKEN"), QStringLiteral("bench-token"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    env.remove(QStringLiteral("TOVRIN_RESUME"));

    const QString question = QStringLiteral("How do you test?");
    const QByteArray body = QJsonDocument(QJsonObject{{"question", question},
                                                      {"transcript", QJsonArray()},
                                                      {"resume", ""},
                                                      {"jobDescription", ""},
                                                      {"extraInstructions", ""}})
                                .toJson(QJsonDocument::Compact);
    const QStringList curlArguments = {
        "-sS", "-N", "--noproxy", "*", "-X", "POST",
        "-H", "content-type: application/json",
        "-H", "user-agent: curl",
        "-H", "authorization: Bearer bench-token",
        "--data-binary", QString::fromUtf8(body),
        server.url().toString() + "/answer",
    };

    double tovrinFirst = 0, tovrinTotal = 0, curlFirst = 0, curlTotal = 0;
    for (auto _ : state) {
        const Timing tovrin = timeProcess(QStringLiteral(TOVRIN_BIN), {"--test-answer", question}, env, firstText);
        const Timing curl = timeProcess(QStringLiteral("curl"), curlArguments, env, firstText);
        if (!tovrin.ok || !tovrin.out.startsWith(expectedText + "\n\n[first text after ")) {
            state.SkipWithError("tovrin did not print the whole answer");
            break;
        }
        if (!curl.ok || curl.out != expectedBody) {
            state.SkipWithError("curl did not read the whole stream");
            break;
        }
        state.SetIterationTime(tovrin.totalMs / 1000.0);
        tovrinFirst += tovrin.firstMs;
        tovrinTotal += tovrin.totalMs;
        curlFirst += curl.firstMs;
        curlTotal += curl.totalMs;
    }

    const double n = double(state.iterations());
    if (n == 0 || curlFirst == 0 || curlTotal == 0)
        return;
    state.counters["tovrin_first_ms"] = tovrinFirst / n;
    state.counters["tovrin_total_ms"] = tovrinTotal / n;
    state.counters["curl_first_ms"] = curlFirst / n;
    state.counters["curl_total_ms"] = curlTotal / n;
    state.counters["first_ratio"] = tovrinFirst / curlFirst;
    state.counters["total_ratio"] = tovrinTotal / curlTotal;
}

// Every piece written at once; argument 0 frames them as chunks, 1 as a body ended by the close.
void answerStreamAgainstCurl(benchmark::State &state)
{
    const auto framing = state.range(0) == 0 ? LoopbackHttpServer::Framing::Chunked : LoopbackHttpServer::Framing::Close;
    LoopbackHttpServer::Script script;
    script.head(200, {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}}, framing);
    for (int i = 0; i < pieceCount; ++i)
        script.data(pieceEvent(i));
    runAgainstCurl(state, script);
}

// A think time before the first piece, then one chunk per piece at the server's pace.
void answerStreamPacedAgainstCurl(benchmark::State &state)
{
    LoopbackHttpServer::Script script;
    script.head(200, {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}},
                LoopbackHttpServer::Framing::Chunked);
    script.delay(thinkMs);
    for (int i = 0; i < pieceCount; ++i) {
        if (i > 0)
            script.delay(pieceIntervalMs);
        script.data(pieceEvent(i));
    }
    runAgainstCurl(state, script);
}

} // namespace

BENCHMARK(answerStreamAgainstCurl)->ArgName("close_delimited")->Arg(0)->Arg(1)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(answerStreamPacedAgainstCurl)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// main: bench/BenchMain.cpp
