// tovrin-server relaying many answer streams at once, next to the same load straight from the
// model, as the floor.
//
// A fake OpenAI-compatible model (Asio, two threads, in this process) answers every chat
// completion with 200 pieces 10 ms apart; each piece's text carries the steady-clock time at
// which the model wrote it. 100, 1 000 and 5 000 clients (Asio, two threads, in this process) post
// at once:
//   - serverAnswers: POST /answer to a release tovrin-server (4 I/O threads) in front of the model;
//   - modelDirect: POST /v1/chat/completions to the model itself.
// Each client reads its stream to the end and notes, for every piece, the time from the model's
// write to its own read. The server's added latency per piece is serverAnswers minus modelDirect
// (the extra loopback hop is included: it is the server's to pay). Counters: success (streams with
// all 200 pieces and the end), p50/p99 latency in µs, and for the server its peak RSS (MB), CPU
// (cores busy over the run) and CPU per relayed piece (µs, from the process's CPU time). The one
// test user's answer caps and the database queue's bound are lifted. Build without sanitizers to
// measure.
#include "BenchStreaming.h"
#include "support/HttpProbe.h"
#include "support/TovrinServerProcess.h"

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace BenchStreaming;

namespace {

constexpr int pieces = 200;

struct Results {
    std::mutex mutex;
    std::vector<int64_t> latencies; // ns
    int complete = 0;
    std::string failure; // the start of one incomplete stream, for the report
};

// One client: posts `request`, reads the stream, notes each piece's latency.
asio::awaitable<void> client(uint16_t port, std::string request, std::string pieceMark, std::string doneMark,
                             Results &results)
{
    std::vector<int64_t> mine;
    mine.reserve(pieces);
    bool done = false;
    std::string head;
    try {
        tcp::socket socket(co_await asio::this_coro::executor);
        co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
        co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
        std::string pending;
        char buffer[16384];
        for (;;) {
            boost::system::error_code error;
            const size_t n =
                co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
            const int64_t at = nowNs();
            if (error)
                break;
            pending.append(buffer, n);
            if (head.size() < 300)
                head.append(buffer, std::min(n, 300 - head.size()));
            size_t start = 0;
            for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                const std::string_view line(pending.data() + start, end - start);
                if (line.substr(0, 6) != "data: ")
                    continue;
                if (const size_t mark = line.find(pieceMark); mark != std::string_view::npos)
                    mine.push_back(at - std::stoll(std::string(line.substr(mark + pieceMark.size(), 20))));
                else if (line.find(doneMark) != std::string_view::npos)
                    done = true;
            }
            pending.erase(0, start);
        }
    } catch (const std::exception &) {
    }
    std::lock_guard lock(results.mutex);
    results.latencies.insert(results.latencies.end(), mine.begin(), mine.end());
    if (done && mine.size() == size_t(pieces))
        ++results.complete;
    else if (results.failure.empty())
        results.failure = head.empty() ? std::string("(nothing)") : head;
}

void runLoad(benchmark::State &state, int streams, uint16_t port, const std::string &request,
             const std::string &pieceMark, const std::string &doneMark, ProcessSampler *server)
{
    Results results;
    double peakRss = 0, cpuBefore = server ? server->cpuSeconds() : 0;
    const auto started = Clock::now();
    {
        Loops loops(2);
        std::atomic<int> finished{0};
        for (int i = 0; i < streams; ++i) {
            asio::co_spawn(loops[i], client(port, request, pieceMark, doneMark, results),
                           [&finished](std::exception_ptr) { ++finished; });
        }
        while (finished.load() < streams) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (server)
                peakRss = std::max(peakRss, server->rssMb());
        }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    std::sort(results.latencies.begin(), results.latencies.end());
    auto percentile = [&](double p) {
        return results.latencies.empty()
                   ? 0.0
                   : double(results.latencies[size_t(p * double(results.latencies.size() - 1))]) / 1000.0;
    };
    state.counters["success"] = double(results.complete) / streams;
    if (!results.failure.empty())
        state.SetLabel("first incomplete stream: " + results.failure.substr(0, 120));
    state.counters["p50_us"] = percentile(0.50);
    state.counters["p99_us"] = percentile(0.99);
    state.counters["pieces"] = double(results.latencies.size());
    if (server) {
        state.counters["rss_MB"] = peakRss;
        const double cpu = server->cpuSeconds() - cpuBefore;
        state.counters["cpu_cores"] = cpu / wall;
        state.counters["cpu_us_per_piece"] =
            results.latencies.empty() ? 0 : cpu * 1e6 / double(results.latencies.size());
    }
}

const std::string answerBody =
    R"({"question":"Why this job?","transcript":[{"speaker":"interviewer","text":"Welcome."}],"resume":"","jobDescription":"","extraInstructions":""})";

void modelDirect(benchmark::State &state)
{
    raiseDescriptorLimit(); // this process holds the model's and the clients' sockets
    FakeModel model;
    const std::string request = post("/v1/chat/completions", R"({"model":"m","stream":true,"messages":[]})", "");
    for (auto _ : state)
        runLoad(state, int(state.range(0)), model.port(), request, R"("content":"t)", "[DONE]", nullptr);
}

void serverAnswers(benchmark::State &state)
{
    raiseDescriptorLimit();
    FakeModel model;
    QTemporaryDir dir;
    TovrinServerProcess server(TOVRIN_SERVER_BIN, {"--threads", "4"},
                               {{"TOVRIN_SERVER_DEV", "1"},
                                {"TOVRIN_SERVER_DB", dir.filePath("bench.db")},
                                {"TOVRIN_SERVER_LLM_URL", QStringLiteral("http://127.0.0.1:%1/v1").arg(model.port())},
                                {"TOVRIN_SERVER_LLM_MODEL", "m"},
                                {"TOVRIN_SERVER_ANSWERS_PER_USER", "0"},
                                {"TOVRIN_SERVER_MAX_CONNECTIONS_PER_CLIENT", "100000"}, // all from 127.0.0.1
                                {"TOVRIN_SERVER_LOG_LEVEL", "warn"}, // nobody reads its output meanwhile
                                // All streams start at once, each with a session check: a queue of
                                // the default 1 024 jobs answers part of 5 000 with 503.
                                {"TOVRIN_SERVER_DB_QUEUE", "100000"},
                                {"TOVRIN_SERVER_ANSWERS_PER_USER_PER_HOUR", "1000000"}});
    server.setChildSetup(raiseDescriptorLimit); // two sockets per stream
    if (!server.start()) {
        state.SkipWithError("tovrin-server did not start");
        return;
    }
    auto call = [&](const char *path, const QJsonObject &body) {
        return HttpProbe::call("POST", QUrl(server.url().toString() + path), QJsonDocument(body).toJson()).json();
    };
    const QString code = call("/auth/start", {{"email", "bench@example.com"}}).value("devCode").toString();
    const std::string token =
        call("/auth/verify", {{"email", "bench@example.com"}, {"code", code}}).value("token").toString().toStdString();
    ProcessSampler sampler(server.processId());
    const std::string request = post("/answer", answerBody, token);
    for (auto _ : state)
        runLoad(state, int(state.range(0)), server.port(), request, R"("text":"t)", R"("type":"done")", &sampler);
}

} // namespace

BENCHMARK(modelDirect)->Arg(100)->Arg(1000)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(serverAnswers)->Arg(100)->Arg(1000)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
