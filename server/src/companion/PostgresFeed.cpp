#include "companion/PostgresFeed.h"

#include "Log.h"
#include "PgConnection.h"
#include "Store.h"
#include "companion/CompanionWire.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using Clock = PgConnection::Clock;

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

// libpq's messages end in a line feed and may span lines; they name host and user, never the
// password.
std::string detailOf(const std::exception &error)
{
    std::string text = error.what();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

void tell(Log *log, bool lost, const char *connection, const std::string &detail = {})
{
    if (!log)
        return;
    if (lost)
        log->warn("companion feed disconnected", {{"connection", connection}, {"detail", detail}});
    else
        log->info("companion feed reconnected", {{"connection", connection}});
}

} // namespace

// The feed's statements on one shared connection (see PgConnection for the deadlines).
class PostgresFeed::Connection {
public:
    Connection(const std::string &url, const char *name, std::chrono::milliseconds timeout, Clock::time_point deadline,
               int wake)
        : m_connection(url, name, timeout, deadline, wake)
    {
    }

    int socket() const { return m_connection.socket(); }

    void listen(Clock::time_point deadline)
    {
        const std::string statement = "LISTEN " + std::string(channel);
        m_connection.script(statement.c_str(), deadline);
    }

    // All of `payloads` in one prepared statement, so one round trip, one commit and no parsing:
    // the calls run in the array's order in one transaction, and listeners get them so.
    void notify(const std::vector<std::string> &payloads, Clock::time_point deadline)
    {
        PGconn *connection = m_connection.get();
        if (!m_prepared) {
            m_connection.run(
                [&] {
                    return PQsendPrepare(connection, "notify",
                                         "SELECT pg_notify($1, payload) FROM unnest($2::text[]) WITH ORDINALITY "
                                         "AS t(payload, n) ORDER BY n",
                                         2, nullptr);
                },
                deadline);
            m_prepared = true;
        }
        const std::string array = arrayLiteral(payloads);
        const char *values[2] = {channel, array.c_str()};
        m_connection.run([&] { return PQsendQueryPrepared(connection, "notify", 2, values, nullptr, nullptr, 0); },
                         deadline);
    }

    template <typename Each> bool drain(Each each) { return m_connection.drain(each); }

private:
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

    PgConnection m_connection;
    bool m_prepared = false;
};

// Takes what the hub publishes and NOTIFYs it, a statement at a time. Stopping sends what is
// queued until one time-out after stop() was called, never later.
class PostgresFeed::Sender {
public:
    explicit Sender(const Setup &setup) : m_setup(setup) { m_connection = connect(Clock::now() + m_setup.timeout); }
    ~Sender() { stop(); }

    void start()
    {
        m_thread = std::thread([this] { run(); });
    }

    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_stopping)
                m_stopAt = Clock::now() + m_setup.timeout;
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
    std::unique_ptr<Connection> connect(Clock::time_point deadline) const
    {
        return std::make_unique<Connection>(m_setup.url, "tovrin-server feed sender", m_setup.timeout, deadline, -1);
    }

    // Now plus the time-out, or the stop's limit when that comes first.
    Clock::time_point deadline()
    {
        const Clock::time_point own = Clock::now() + m_setup.timeout;
        std::lock_guard lock(m_mutex);
        return m_stopping ? std::min(own, m_stopAt) : own;
    }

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
                // Stopping: what is queued goes while the connection works and time is left.
                if (m_stopping && (m_queue.empty() || !m_connection || Clock::now() >= m_stopAt))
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
                for (std::string &payload : CompanionWire::encode(
                         byLane[size_t(lane)], senderName(m_setup.origin, lane), ++batches[size_t(lane)]))
                    payloads.push_back(std::move(payload));
            }
            // A connection the database dropped (a restart) is found here: one new one gets the
            // statement a second try, so an answer starting then still reaches the phones. A
            // statement that timed out is not tried again: the database may still run it.
            for (int attempt = 0; attempt < 2 && m_connection; ++attempt) {
                try {
                    m_connection->notify(payloads, deadline());
                    break;
                } catch (const StoreError &error) {
                    tell(m_setup.log, true, "sender", detailOf(error));
                    m_connection.reset();
                    if (attempt == 0 && !dynamic_cast<const PgConnection::TimedOut *>(&error))
                        reconnect();
                }
            }
        }
    }

    bool reconnect()
    {
        try {
            m_connection = connect(deadline());
            tell(m_setup.log, false, "sender");
            return true;
        } catch (const StoreError &) {
            return false;
        }
    }

    const Setup m_setup;
    std::unique_ptr<Connection> m_connection;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<CompanionEvent> m_queue;
    size_t m_queuedBytes = 0;
    bool m_stopping = false;
    Clock::time_point m_stopAt;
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

// Reads the notifications and hands each to its lane. Stopping wakes it from any wait.
class PostgresFeed::Listener {
public:
    Listener(const Setup &setup, std::vector<std::unique_ptr<Lane>> &lanes)
        : m_setup(setup), m_lanes(lanes), m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        try {
            m_connection = connect();
        } catch (...) {
            ::close(m_wake);
            throw;
        }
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
    std::unique_ptr<Connection> connect() const
    {
        const Clock::time_point deadline = Clock::now() + m_setup.timeout;
        auto connection =
            std::make_unique<Connection>(m_setup.url, "tovrin-server feed listener", m_setup.timeout, deadline, m_wake);
        connection->listen(deadline);
        return connection;
    }

    void run()
    {
        auto retryAt = Clock::now();
        while (!m_stopping) {
            pollfd fds[2] = {{m_wake, POLLIN, 0}, {m_connection ? m_connection->socket() : -1, POLLIN, 0}};
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(retryAt - Clock::now());
            ::poll(fds, m_connection ? 2 : 1, m_connection ? -1 : int(std::max<int64_t>(0, wait.count())));
            if (m_stopping)
                return;
            if (!m_connection) {
                if (Clock::now() < retryAt)
                    continue;
                try {
                    m_connection = connect();
                    tell(m_setup.log, false, "listener");
                } catch (const StoreError &) {
                    retryAt = Clock::now() + retryAfter;
                    continue;
                }
            }
            try {
                m_connection->drain([&](std::string payload) {
                    const int lane = laneOfPayload(payload);
                    return m_lanes[size_t(lane)]->push(std::move(payload));
                });
            } catch (const StoreError &error) {
                tell(m_setup.log, true, "listener", detailOf(error));
                m_connection.reset();
                retryAt = Clock::now(); // at once, then every second
            }
        }
    }

    const Setup m_setup;
    std::vector<std::unique_ptr<Lane>> &m_lanes;
    const int m_wake; // eventfd: stop
    std::unique_ptr<Connection> m_connection;
    std::atomic<bool> m_stopping = false;
    std::thread m_thread;
};

PostgresFeed::PostgresFeed(const Setup &setup, Deliver deliver)
{
    for (int i = 0; i < lanes; ++i)
        m_lanes.push_back(std::make_unique<Lane>(deliver));
    m_listener = std::make_unique<Listener>(setup, m_lanes);
    m_sender = std::make_unique<Sender>(setup);
    for (auto &lane : m_lanes)
        lane->start();
    m_listener->start();
    m_sender->start();
}

PostgresFeed::~PostgresFeed()
{
    m_sender->stop(); // within one time-out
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
