#include "companion/PostgresFeed.h"

#include "Store.h"
#include "companion/CompanionWire.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

namespace {

constexpr auto retryAfter = std::chrono::seconds(1);
// What one statement takes from the queue, in bytes of events (about 130 payloads).
constexpr size_t perStatementBytes = 1 << 20;

size_t costOf(const CompanionEvent &event)
{
    return event.text.size() + event.answer.size() + 64;
}

// The sender field of a payload's header names the lane too: "<origin>/<lane>".
std::string senderName(const std::string &origin, int lane)
{
    return origin + "/" + std::to_string(lane);
}

int laneOfPayload(std::string_view payload)
{
    const size_t end = payload.find_first_of(" \n");
    const size_t slash = payload.substr(0, end).rfind('/');
    if (slash == std::string_view::npos || slash + 2 != end)
        return 0; // not ours: lane 0's assembler throws it away
    const int lane = payload[slash + 1] - '0';
    return lane >= 0 && lane < PostgresFeed::lanes ? lane : 0;
}

} // namespace

// One libpq connection, used from one thread only.
class PostgresFeed::Connection {
public:
    explicit Connection(const std::string &url)
    {
        m_connection = PQconnectdb(url.c_str());
        if (PQstatus(m_connection) != CONNECTION_OK) {
            const std::string message = PQerrorMessage(m_connection);
            PQfinish(m_connection);
            m_connection = nullptr;
            throw StoreError("can't connect to PostgreSQL: " + message);
        }
    }
    ~Connection() { PQfinish(m_connection); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    int socket() const { return PQsocket(m_connection); }

    void listen()
    {
        PGresult *result = PQexec(m_connection, ("LISTEN " + std::string(channel)).c_str());
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        if (!ok)
            fail();
    }

    // All of `payloads` in one prepared statement, so one round trip, one commit and no parsing:
    // the calls run in the array's order in one transaction, and listeners get them so.
    void notify(const std::vector<std::string> &payloads)
    {
        if (!m_prepared) {
            PGresult *result = PQprepare(m_connection, "notify",
                                         "SELECT pg_notify($1, payload) FROM unnest($2::text[]) WITH ORDINALITY "
                                         "AS t(payload, n) ORDER BY n",
                                         2, nullptr);
            const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
            PQclear(result);
            if (!ok)
                fail();
            m_prepared = true;
        }
        const std::string array = arrayLiteral(payloads);
        const char *values[2] = {channel, array.c_str()};
        PGresult *result = PQexecPrepared(m_connection, "notify", 2, values, nullptr, nullptr, 0);
        const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
        PQclear(result);
        if (!ok)
            fail();
    }

    // Every notification received so far, in order; `each` returns false to stop early (the
    // rest stay for the next call).
    template <typename Each> bool drain(Each each)
    {
        if (!PQconsumeInput(m_connection))
            fail();
        while (PGnotify *notice = PQnotifies(m_connection)) {
            const bool more = each(std::string(notice->extra));
            PQfreemem(notice);
            if (!more)
                return false;
        }
        return true;
    }

private:
    [[noreturn]] void fail() { throw StoreError(std::string("PostgreSQL: ") + PQerrorMessage(m_connection)); }

    // A text[] literal: every element quoted, its quotes and backslashes escaped.
    static std::string arrayLiteral(const std::vector<std::string> &elements)
    {
        std::string out = "{";
        for (const std::string &element : elements) {
            if (out.size() > 1)
                out += ',';
            out += '"';
            for (char c : element) {
                if (c == '"' || c == '\\')
                    out += '\\';
                out += c;
            }
            out += '"';
        }
        out += '}';
        return out;
    }

    PGconn *m_connection = nullptr;
    bool m_prepared = false;
};

// Takes what the hub publishes and NOTIFYs it, a statement at a time.
class PostgresFeed::Sender {
public:
    Sender(const std::string &url, std::string origin)
        : m_url(url), m_origin(std::move(origin)), m_connection(std::make_unique<Connection>(url))
    {
    }
    ~Sender() { stop(); }

    void start()
    {
        m_thread = std::thread([this] { run(); });
    }

    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    bool publish(CompanionEvent event)
    {
        const size_t cost = costOf(event);
        {
            std::lock_guard lock(m_mutex);
            if (event.kind == CompanionEvent::Kind::Piece && m_queuedBytes + cost > maxQueuedBytes)
                return false;
            m_queuedBytes += cost;
            m_queue.push_back(std::move(event));
            if (m_queue.size() > 1)
                return true; // the sender is awake already or will look before it sleeps
        }
        m_changed.notify_one();
        return true;
    }

private:
    void run()
    {
        std::array<uint64_t, lanes> batches{};
        for (;;) {
            std::array<std::vector<CompanionEvent>, lanes> byLane;
            {
                std::unique_lock lock(m_mutex);
                if (m_connection)
                    m_changed.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
                else
                    m_changed.wait_for(lock, retryAfter, [&] { return m_stopping; });
                if (m_stopping)
                    return;
                size_t bytes = 0;
                while (!m_queue.empty() && bytes < perStatementBytes) {
                    bytes += costOf(m_queue.front());
                    byLane[size_t(laneOf(m_queue.front().user))].push_back(std::move(m_queue.front()));
                    m_queue.pop_front();
                }
                m_queuedBytes -= bytes;
            }
            if (!m_connection && !reconnect())
                continue; // what was taken meanwhile is lost
            std::vector<std::string> payloads;
            for (int lane = 0; lane < lanes; ++lane) {
                if (byLane[size_t(lane)].empty())
                    continue;
                for (std::string &payload :
                     CompanionWire::encode(byLane[size_t(lane)], senderName(m_origin, lane), ++batches[size_t(lane)]))
                    payloads.push_back(std::move(payload));
            }
            // A connection the database dropped (a restart) is found here: one new one gets the
            // statement a second try, so an answer starting then still reaches the phones.
            for (int attempt = 0; attempt < 2 && m_connection; ++attempt) {
                try {
                    m_connection->notify(payloads);
                    break;
                } catch (const StoreError &) {
                    std::cerr << "tovrin-server: the companion feed lost its database connection; reconnecting\n";
                    m_connection.reset();
                    if (attempt == 0)
                        reconnect();
                }
            }
        }
    }

    bool reconnect()
    {
        try {
            m_connection = std::make_unique<Connection>(m_url);
            std::cerr << "tovrin-server: the companion feed is connected again\n";
            return true;
        } catch (const StoreError &) {
            return false;
        }
    }

    const std::string m_url;
    const std::string m_origin;
    std::unique_ptr<Connection> m_connection;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<CompanionEvent> m_queue;
    size_t m_queuedBytes = 0;
    bool m_stopping = false;
    std::thread m_thread;
};

// One delivery thread: joins the payloads of its users' lane, decodes them and hands them to
// the hub.
class PostgresFeed::Lane {
public:
    explicit Lane(Deliver deliver) : m_deliver(std::move(deliver)) {}
    ~Lane() { stop(); }

    void start()
    {
        m_thread = std::thread([this] { run(); });
    }

    // Tells the thread, and a listener waiting for room, to stop; joins in join().
    void stopSoon()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
    }

    void stop()
    {
        stopSoon();
        if (m_thread.joinable())
            m_thread.join();
    }

    // Waits while the lane is full; false when stopping.
    bool push(std::string payload)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_stopping || m_bytes < maxLaneBytes; });
        if (m_stopping)
            return false;
        m_bytes += payload.size();
        m_payloads.push_back(std::move(payload));
        const bool first = m_payloads.size() == 1;
        lock.unlock();
        if (first)
            m_changed.notify_all();
        return true;
    }

private:
    void run()
    {
        CompanionWire::Assembler assembler;
        for (;;) {
            std::deque<std::string> payloads;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_stopping || !m_payloads.empty(); });
                if (m_stopping)
                    return;
                payloads.swap(m_payloads);
                m_bytes = 0;
            }
            m_changed.notify_all(); // room again for a listener that waits
            for (const std::string &payload : payloads) {
                if (auto delivered = assembler.feed(payload))
                    m_deliver(*delivered);
            }
        }
    }

    Deliver m_deliver;
    std::mutex m_mutex;
    std::condition_variable m_changed; // payloads came, room freed, or stop
    std::deque<std::string> m_payloads;
    size_t m_bytes = 0;
    bool m_stopping = false;
    std::thread m_thread;
};

// Reads the notifications and hands each to its lane.
class PostgresFeed::Listener {
public:
    Listener(const std::string &url, std::vector<std::unique_ptr<Lane>> &lanes)
        : m_url(url), m_lanes(lanes), m_connection(std::make_unique<Connection>(url)),
          m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        m_connection->listen();
    }
    ~Listener()
    {
        stop();
        ::close(m_wake);
    }

    void start()
    {
        m_thread = std::thread([this] { run(); });
    }

    void stop()
    {
        m_stopping = true;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void run()
    {
        auto retryAt = std::chrono::steady_clock::now();
        while (!m_stopping) {
            pollfd fds[2] = {{m_wake, POLLIN, 0}, {m_connection ? m_connection->socket() : -1, POLLIN, 0}};
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(retryAt - std::chrono::steady_clock::now());
            ::poll(fds, m_connection ? 2 : 1, m_connection ? -1 : int(std::max<int64_t>(0, wait.count())));
            if (m_stopping)
                return;
            if (!m_connection) {
                if (std::chrono::steady_clock::now() < retryAt)
                    continue;
                try {
                    auto connection = std::make_unique<Connection>(m_url);
                    connection->listen();
                    m_connection = std::move(connection);
                    std::cerr << "tovrin-server: the companion feed is listening again\n";
                } catch (const StoreError &) {
                    retryAt = std::chrono::steady_clock::now() + retryAfter;
                    continue;
                }
            }
            try {
                m_connection->drain([&](std::string payload) {
                    const int lane = laneOfPayload(payload);
                    return m_lanes[size_t(lane)]->push(std::move(payload));
                });
            } catch (const StoreError &) {
                std::cerr << "tovrin-server: the companion feed's listener lost its database connection; "
                             "reconnecting\n";
                m_connection.reset();
                retryAt = std::chrono::steady_clock::now(); // at once, then every second
            }
        }
    }

    const std::string m_url;
    std::vector<std::unique_ptr<Lane>> &m_lanes;
    std::unique_ptr<Connection> m_connection;
    const int m_wake; // eventfd: stop
    std::atomic<bool> m_stopping = false;
    std::thread m_thread;
};

PostgresFeed::PostgresFeed(const std::string &url, const std::string &origin, Deliver deliver)
{
    for (int i = 0; i < lanes; ++i)
        m_lanes.push_back(std::make_unique<Lane>(deliver));
    m_listener = std::make_unique<Listener>(url, m_lanes);
    m_sender = std::make_unique<Sender>(url, origin);
    for (auto &lane : m_lanes)
        lane->start();
    m_listener->start();
    m_sender->start();
}

PostgresFeed::~PostgresFeed()
{
    m_sender->stop();
    for (auto &lane : m_lanes)
        lane->stopSoon(); // a listener waiting for room gives up
    m_listener->stop();
    for (auto &lane : m_lanes)
        lane->stop();
}

int PostgresFeed::laneOf(int64_t user)
{
    return int(static_cast<uint64_t>(user) % lanes);
}

bool PostgresFeed::publish(CompanionEvent event)
{
    return m_sender->publish(std::move(event));
}
