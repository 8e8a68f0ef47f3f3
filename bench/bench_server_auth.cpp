// Signed-in requests per second: GET /me from 16 concurrent keep-alive clients for 3 s against a
// release tovrin-server (4 I/O threads, 4 database workers), once on SQLite and once on PostgreSQL
// (the test environment's server, TOVRIN_TEST_PG_URL: run under scripts/test-env.sh). Each /me
// looks the session up and reads the month's minutes. Then the same again while 64 more
// keep-alive clients flood POST /auth/verify past its per-client limit (every one refused with
// 429): the flood must not take the database from the signed-in clients. Counters: requests per
// second alone (the mean of a run before and one after the flood) and during the flood, their
// ratio (flood_ratio), how far the two runs alone differ (alone_spread, the run's own noise),
// refusals per second, failures.
#include "support/HttpProbe.h"
#include "support/TestDatabase.h"
#include "support/TovrinServerProcess.h"

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>

#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr int clients = 16;
constexpr int flooders = 64;
constexpr auto duration = std::chrono::seconds(3);

asio::awaitable<void> client(uint16_t port, std::string request, std::chrono::steady_clock::time_point until,
                             std::atomic<int64_t> &ok, std::atomic<int64_t> &failed)
{
    try {
        tcp::socket socket(co_await asio::this_coro::executor);
        co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
        std::string buffer;
        while (std::chrono::steady_clock::now() < until) {
            co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
            const size_t head =
                co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
            const size_t at = buffer.find("Content-Length: ");
            const size_t length = at < head ? std::stoul(buffer.substr(at + 16)) : 0;
            if (buffer.size() < head + length)
                co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                          asio::transfer_exactly(head + length - buffer.size()), asio::use_awaitable);
            (buffer.rfind("HTTP/1.1 200", 0) == 0 ? ok : failed)++;
            buffer.erase(0, head + length);
        }
    } catch (const std::exception &) {
        ++failed;
    }
}

void meRequests(benchmark::State &state, TestDatabase::Kind kind)
{
    if (!TestDatabase::available(kind)) {
        state.SkipWithError("no PostgreSQL server (run under scripts/test-env.sh)");
        return;
    }
    TestDatabase database(kind);
    TovrinServerProcess server(
        TOVRIN_SERVER_BIN, {"--threads", "4", "--db-workers", "4"},
        {{"TOVRIN_SERVER_DEV", "1"}, {"TOVRIN_SERVER_DB", database.location()}, {"TOVRIN_SERVER_LOG_LEVEL", "warn"}});
    if (!database.isValid() || !server.start()) {
        state.SkipWithError("tovrin-server did not start");
        return;
    }
    auto call = [&](const char *path, const QJsonObject &body) {
        return HttpProbe::call("POST", QUrl(server.url().toString() + path), QJsonDocument(body).toJson()).json();
    };
    const QString code = call("/auth/start", {{"email", "bench@example.com"}}).value("devCode").toString();
    const std::string token =
        call("/auth/verify", {{"email", "bench@example.com"}, {"code", code}}).value("token").toString().toStdString();
    const std::string request = "GET /me HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";

    const std::string body = R"({"email":"flood@example.com","code":"000000"})";
    const std::string flood = "POST /auth/verify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
    // Seconds of load: the signed-in clients' successes, failures, and the flood's refusals.
    auto measure = [&](bool withFlood, int64_t &okCount, int64_t &failedCount, int64_t &refusedCount) {
        std::atomic<int64_t> ok{0}, failed{0}, refused{0}, floodOk{0};
        asio::io_context context(1);
        const auto until = std::chrono::steady_clock::now() + duration;
        for (int i = 0; i < clients; ++i)
            asio::co_spawn(context, client(server.port(), request, until, ok, failed), asio::detached);
        asio::io_context floodContext(1);
        if (withFlood) {
            for (int i = 0; i < flooders; ++i)
                asio::co_spawn(floodContext, client(server.port(), flood, until, floodOk, refused), asio::detached);
        }
        std::thread second([&] { context.run(); });
        std::thread floodThread([&] { floodContext.run(); });
        context.run();
        second.join();
        floodThread.join();
        okCount = ok.load();
        failedCount = failed.load();
        refusedCount = refused.load();
    };

    for (auto _ : state) {
        // Alone before and after the flood: the machine's drift over the run (other processes, a
        // shared database server) shows as the difference between the two, not as the flood's cost.
        int64_t before = 0, beforeFailed = 0, after = 0, afterFailed = 0, none = 0;
        int64_t during = 0, duringFailed = 0, refused = 0;
        measure(false, before, beforeFailed, none);
        measure(true, during, duringFailed, refused);
        measure(false, after, afterFailed, none);
        const double seconds = std::chrono::duration<double>(duration).count();
        const double alone = double(before + after) / 2;
        state.counters["per_second"] = alone / seconds;
        state.counters["per_second_flood"] = double(during) / seconds;
        state.counters["flood_ratio"] = alone > 0 ? double(during) / alone : 0;
        state.counters["alone_spread"] = alone > 0 ? double(std::abs(before - after)) / alone : 0;
        state.counters["refused_per_second"] = double(refused) / seconds;
        state.counters["failures"] = double(beforeFailed + duringFailed + afterFailed);
    }
}

} // namespace

BENCHMARK_CAPTURE(meRequests, sqlite, TestDatabase::Kind::SQLite)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(meRequests, postgresql, TestDatabase::Kind::PostgreSQL)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
