// Answers mirrored to phones across two tovrin-server instances on one PostgreSQL.
//
// 1 000 users, each with a desktop and a paired phone. The phone reads GET /companion/events on
// one instance while the desktop asks (POST /answer) through the other, so every piece crosses
// instances through LISTEN/NOTIFY. A fake model (in this process) streams 200 pieces 10 ms apart
// to every answer, each carrying the steady-clock time it was written. For every piece the
// benchmark notes the time from the model's write to the desktop's read and to the phone's read;
// "added" is the phone's time minus the desktop's, piece by piece. Counters: p50/p99 of each,
// the median and p99 added (ms), and in_order: the share of phones that got every piece of their
// answer, in the desktop's order, and its end. Needs PostgreSQL: run inside scripts/test-env.sh.
// Build without sanitizers to measure.
#include "BenchStreaming.h"
#include "support/HttpProbe.h"
#include "support/TestDatabase.h"
#include "support/TovrinServerProcess.h"

#include <benchmark/benchmark.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <mutex>

using namespace BenchStreaming;

namespace {

const int users = std::getenv("BENCH_USERS") ? std::atoi(std::getenv("BENCH_USERS")) : 1000;
constexpr int pieces = 200;

const std::string answerBody =
    R"({"question":"Why this job?","transcript":[{"speaker":"interviewer","text":"Why this job?"}]})";

struct User {
    std::string token;
    std::string cookie;
    uint16_t askPort = 0;
    uint16_t phonePort = 0;
    std::vector<int64_t> desktopStamps, desktopReads; // the piece's write time, the read time
    std::vector<int64_t> phoneStamps, phoneReads;
    bool desktopDone = false;
    bool phoneDone = false;
};

// The stamp after `mark` in `line`, if any.
std::optional<int64_t> stamp(std::string_view line, std::string_view mark)
{
    const size_t at = line.find(mark);
    if (at == std::string_view::npos)
        return std::nullopt;
    return std::stoll(std::string(line.substr(at + mark.size(), 20)));
}

asio::awaitable<void> desktop(User &user)
{
    try {
        tcp::socket socket(co_await asio::this_coro::executor);
        co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), user.askPort),
                                      asio::use_awaitable);
        co_await asio::async_write(socket, asio::buffer(post("/answer", answerBody, user.token)), asio::use_awaitable);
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
            size_t start = 0;
            for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                const std::string_view line(pending.data() + start, end - start);
                if (const auto written = stamp(line, R"("text":"t)")) {
                    user.desktopStamps.push_back(*written);
                    user.desktopReads.push_back(at);
                } else if (line.find(R"("type":"done")") != std::string_view::npos) {
                    user.desktopDone = true;
                }
            }
            pending.erase(0, start);
        }
    } catch (const std::exception &) {
    }
}

// Connects, says when the stream is ready (`ready` counts up), then reads one answer to its end.
asio::awaitable<void> phone(User &user, std::atomic<int> &ready)
{
    try {
        tcp::socket socket(co_await asio::this_coro::executor);
        co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), user.phonePort),
                                      asio::use_awaitable);
        const std::string request = "GET /companion/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + user.cookie +
                                    "\r\nAccept: text/event-stream\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
        std::string pending;
        char buffer[16384];
        bool counted = false;
        while (!user.phoneDone) {
            boost::system::error_code error;
            const size_t n =
                co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
            const int64_t at = nowNs();
            if (error)
                break;
            pending.append(buffer, n);
            size_t start = 0;
            for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                const std::string_view line(pending.data() + start, end - start);
                if (!counted && line == "event: ready") {
                    counted = true;
                    ++ready;
                } else if (line == "event: end") {
                    user.phoneDone = true;
                } else if (const auto written = stamp(line, R"("text":"t)")) {
                    user.phoneStamps.push_back(*written);
                    user.phoneReads.push_back(at);
                }
            }
            pending.erase(0, start);
        }
    } catch (const std::exception &) {
    }
}

double percentile(std::vector<int64_t> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return double(values[size_t(p * double(values.size() - 1))]) / 1e6; // ms
}

void companionAcrossInstances(benchmark::State &state)
{
    if (!TestDatabase::available(TestDatabase::Kind::PostgreSQL)) {
        state.SkipWithError("needs PostgreSQL: run inside scripts/test-env.sh");
        return;
    }
    TestDatabase database(TestDatabase::Kind::PostgreSQL);
    FakeModel model(pieces, std::chrono::milliseconds(10));
    const QMap<QString, QString> environment{
        {"TOVRIN_SERVER_DEV", "1"},
        {"TOVRIN_SERVER_DB", database.location()},
        {"TOVRIN_SERVER_THREADS", "4"},
        {"TOVRIN_SERVER_CODE_REQUESTS_PER_CLIENT", "1000000"},
        {"TOVRIN_SERVER_VERIFIES_PER_CLIENT", "1000000"},
        {"TOVRIN_SERVER_MAX_CONNECTIONS_PER_CLIENT", "100000"}, // every desktop and phone is 127.0.0.1
        {"TOVRIN_SERVER_LOG_LEVEL", "warn"},                    // nobody reads its output meanwhile
        {"TOVRIN_SERVER_LLM_URL", QStringLiteral("http://127.0.0.1:%1/v1").arg(model.port())},
        {"TOVRIN_SERVER_LLM_MODEL", "m"},
    };
    raiseDescriptorLimit(); // this process holds every desktop's and phone's socket
    TovrinServerProcess one(TOVRIN_SERVER_BIN, {}, environment);
    TovrinServerProcess two(TOVRIN_SERVER_BIN, {}, environment);
    one.setChildSetup(raiseDescriptorLimit);
    two.setChildSetup(raiseDescriptorLimit);
    if (!one.start() || !two.start()) {
        state.SkipWithError("tovrin-server did not start");
        return;
    }

    // Sign every user in and pair a phone (not timed).
    std::vector<User> everyone(static_cast<size_t>(users));
    for (int i = 0; i < users; ++i) {
        User &user = everyone[size_t(i)];
        TovrinServerProcess &asking = i % 2 ? two : one;
        user.askPort = asking.port();
        user.phonePort = (i % 2 ? one : two).port();
        auto call = [&](const char *path, const QJsonObject &body, const std::string &token = {}) {
            return HttpProbe::call("POST", QUrl(asking.url().toString() + path), QJsonDocument(body).toJson(),
                                   token.empty() ? QList<QPair<QByteArray, QByteArray>>{}
                                                 : QList<QPair<QByteArray, QByteArray>>{
                                                       {"authorization", QByteArray::fromStdString("Bearer " + token)}});
        };
        const QString email = QStringLiteral("user%1@example.com").arg(i);
        const QString code = call("/auth/start", {{"email", email}}).json().value("devCode").toString();
        user.token = call("/auth/verify", {{"email", email}, {"code", code}}).json().value("token").toString().toStdString();
        const QString secret = call("/companion/pair", {}, user.token).json().value("secret").toString();
        const QByteArray cookie = call("/companion/session", {{"secret", secret}}).header("set-cookie");
        user.cookie = cookie.left(cookie.indexOf(';')).toStdString();
        if (user.token.empty() || user.cookie.empty()) {
            state.SkipWithError("signing in or pairing failed");
            return;
        }
    }

    for (auto _ : state) {
        Loops loops(4);
        std::atomic<int> ready{0}, finished{0};
        for (int i = 0; i < users; ++i)
            asio::co_spawn(loops[size_t(i)], phone(everyone[size_t(i)], ready), [&](std::exception_ptr) { ++finished; });
        while (ready.load() < users)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int i = 0; i < users; ++i)
            asio::co_spawn(loops[size_t(i)], desktop(everyone[size_t(i)]), [&](std::exception_ptr) { ++finished; });
        while (finished.load() < 2 * users)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    std::vector<int64_t> toDesktop, toPhone, added;
    int inOrder = 0;
    for (const User &user : everyone) {
        for (size_t i = 0; i < user.desktopStamps.size(); ++i)
            toDesktop.push_back(user.desktopReads[i] - user.desktopStamps[i]);
        for (size_t i = 0; i < user.phoneStamps.size(); ++i) {
            toPhone.push_back(user.phoneReads[i] - user.phoneStamps[i]);
            if (i < user.desktopStamps.size() && user.desktopStamps[i] == user.phoneStamps[i])
                added.push_back(user.phoneReads[i] - user.desktopReads[i]);
        }
        if (user.desktopDone && user.phoneDone && user.desktopStamps.size() == size_t(pieces) &&
            user.phoneStamps == user.desktopStamps)
            ++inOrder;
    }
    state.counters["users"] = users;
    state.counters["in_order"] = double(inOrder) / users;
    state.counters["desktop_p50_ms"] = percentile(toDesktop, 0.5);
    state.counters["desktop_p99_ms"] = percentile(toDesktop, 0.99);
    state.counters["phone_p50_ms"] = percentile(toPhone, 0.5);
    state.counters["phone_p99_ms"] = percentile(toPhone, 0.99);
    state.counters["added_p50_ms"] = percentile(added, 0.5);
    state.counters["added_p99_ms"] = percentile(added, 0.99);
}

} // namespace

BENCHMARK(companionAcrossInstances)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
