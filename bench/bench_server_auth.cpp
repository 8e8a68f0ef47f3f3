// Signed-in requests per second: GET /me from 16 concurrent keep-alive clients for 3 s against a
// release tovrin-server (4 I/O threads, 4 database workers), once on SQLite and once on PostgreSQL
// (the test environment's server, TOVRIN_TEST_PG_URL: run under scripts/test-env.sh). Each /me
// looks the session up and reads the month's minutes. Counters: requests per second, failures.
#include "support/HttpProbe.h"
#include "support/TestDatabase.h"
#include "support/TovrinServerProcess.h"

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>

#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr int clients = 16;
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
    TovrinServerProcess server(TOVRIN_SERVER_BIN, {"--threads", "4", "--db-workers", "4"},
                               {{"TOVRIN_SERVER_DEV", "1"}, {"TOVRIN_SERVER_DB", database.location()}});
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

    for (auto _ : state) {
        std::atomic<int64_t> ok{0}, failed{0};
        asio::io_context context(1);
        const auto until = std::chrono::steady_clock::now() + duration;
        for (int i = 0; i < clients; ++i)
            asio::co_spawn(context, client(server.port(), request, until, ok, failed), asio::detached);
        std::thread second([&] { context.run(); });
        context.run();
        second.join();
        state.counters["per_second"] = double(ok.load()) / std::chrono::duration<double>(duration).count();
        state.counters["failures"] = double(failed.load());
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
