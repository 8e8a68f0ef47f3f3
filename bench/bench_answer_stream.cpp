// How fast the answer test mode shows a streamed answer, next to curl reading the same stream.
//
// One loopback server (on its own thread) serves an event stream of 2 000 text pieces, written
// as fast as the socket takes them, either in chunked transfer encoding (one chunk per piece, as
// a streaming server sends them; argument 0) or as one body ended by closing the connection
// (argument 1). Each iteration runs, one after the other:
//   - `tovrin --test-answer`, which posts the request, decodes every event and prints each piece;
//   - `curl -N`, which posts the same request and prints the raw bytes as they come.
// For both, "first" is the time from starting the process to its first byte on standard output,
// and "total" the time until the process has exited. Process start-up is included for both: for
// tovrin that is the Qt start-up as well, which is part of what a user of the test mode waits for.
// The ratios are tovrin / curl (1.05 = 5 % slower than curl). Build without sanitizers to compare.
// With all 2 000 chunks already waiting in the socket, Qt's HTTP client decodes them all before it
// hands over the first byte, which the chunked case shows; a server that writes pieces over time
// does not meet that.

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

struct Timing {
    double firstMs = 0;
    double totalMs = 0;
    QByteArray out;
    bool ok = false;
};

Timing timeProcess(const QString &program, const QStringList &arguments, const QProcessEnvironment &env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    Timing timing;
    if (!process.waitForStarted(10000))
        return timing;
    if (process.waitForReadyRead(60000))
        timing.firstMs = double(clock.nsecsElapsed()) / 1e6;
    timing.out = process.readAllStandardOutput();
    if (!process.waitForFinished(120000))
        return timing;
    timing.totalMs = double(clock.nsecsElapsed()) / 1e6;
    timing.out += process.readAllStandardOutput();
    timing.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return timing;
}

void answerStreamAgainstCurl(benchmark::State &state)
{
    LoopbackHttpServer server(LoopbackHttpServer::Threading::OwnThread);
    const auto framing = state.range(0) == 0 ? LoopbackHttpServer::Framing::Chunked : LoopbackHttpServer::Framing::Close;
    LoopbackHttpServer::Script script;
    script.head(200, {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}}, framing);
    QByteArray expected;
    for (int i = 0; i < pieceCount; ++i) {
        const QByteArray text = "piece " + QByteArray::number(i) + ' ';
        script.data(QJsonDocument(QJsonObject{{"type", "text"}, {"text", QString::fromUtf8(text)}})
                        .toJson(QJsonDocument::Compact));
        expected += text;
    }
    server.route("POST", "/answer", script);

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
        const Timing tovrin = timeProcess(QStringLiteral(TOVRIN_BIN), {"--test-answer", question}, env);
        const Timing curl = timeProcess(QStringLiteral("curl"), curlArguments, env);
        if (!tovrin.ok || !tovrin.out.startsWith(expected + "\n\n[first text after ")) {
            state.SkipWithError("tovrin did not print the whole answer");
            break;
        }
        if (!curl.ok || curl.out.count("data: ") != pieceCount) {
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

} // namespace

BENCHMARK(answerStreamAgainstCurl)->ArgName("close_delimited")->Arg(0)->Arg(1)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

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
