#include "companion/PostgresFeed.h"

#include "Store.h"
#include "companion/CompanionWire.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>

class PostgresFeed::Connection {
public:
    static constexpr size_t perStatement = 64; // payloads of at most 7 800 bytes each
    explicit Connection(const std::string &url)
    {
        m_connection = PQconnectdb(url.c_str());
        if (PQstatus(m_connection) != CONNECTION_OK) {
            const std::string message = PQerrorMessage(m_connection);
            PQfinish(m_connection);
            m_connection = nullptr;
            throw StoreError("can't connect to PostgreSQL: " + message);
        }
        command("LISTEN " + std::string(channel));
    }
    ~Connection() { PQfinish(m_connection); }

    int socket() const { return PQsocket(m_connection); }

    // All of `payloads` in one statement, so one round trip: the calls run left to right in one
    // transaction, and listeners get them in that order.
    void notify(const std::vector<std::string> &payloads)
    {
        for (size_t from = 0; from < payloads.size(); from += perStatement) {
            const size_t count = std::min(perStatement, payloads.size() - from);
            std::string sql = "SELECT ";
            std::vector<const char *> values{channel};
            for (size_t i = 0; i < count; ++i) {
                sql += (i ? ", pg_notify($1, $" : "pg_notify($1, $") + std::to_string(i + 2) + ")";
                values.push_back(payloads[from + i].c_str());
            }
            PGresult *result = PQexecParams(m_connection, sql.c_str(), int(values.size()), nullptr, values.data(),
                                            nullptr, nullptr, 0);
            const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
            PQclear(result);
            if (!ok)
                throw StoreError(std::string("PostgreSQL: ") + PQerrorMessage(m_connection));
        }
    }

    // Every notification received so far, in order.
    template <typename Each> void drain(Each each)
    {
        if (!PQconsumeInput(m_connection))
            throw StoreError(std::string("PostgreSQL: ") + PQerrorMessage(m_connection));
        while (PGnotify *notice = PQnotifies(m_connection)) {
            each(std::string_view(notice->extra));
            PQfreemem(notice);
        }
    }

private:
    void command(const std::string &sql)
    {
        PGresult *result = PQexec(m_connection, sql.c_str());
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        if (!ok)
            throw StoreError(std::string("PostgreSQL: ") + PQerrorMessage(m_connection));
    }

    PGconn *m_connection = nullptr;
};

PostgresFeed::PostgresFeed(std::string url, std::string origin, Deliver deliver)
    : m_url(std::move(url)), m_origin(std::move(origin)), m_deliver(std::move(deliver)),
      m_connection(std::make_unique<Connection>(m_url)), m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    m_thread = std::thread([this] { run(); });
}

PostgresFeed::~PostgresFeed()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    m_thread.join();
    ::close(m_wake);
}

void PostgresFeed::publish(CompanionEvent event)
{
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(event));
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
}

void PostgresFeed::run()
{
    CompanionWire::Assembler assembler;
    uint64_t batch = 0;
    auto retryAt = std::chrono::steady_clock::now();
    for (;;) {
        pollfd fds[2] = {{m_wake, POLLIN, 0}, {m_connection ? m_connection->socket() : -1, POLLIN, 0}};
        ::poll(fds, m_connection ? 2 : 1, m_connection ? -1 : 1000);
        uint64_t count;
        [[maybe_unused]] const ssize_t read = ::read(m_wake, &count, sizeof count);

        std::vector<CompanionEvent> events;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            events.assign(std::make_move_iterator(m_queue.begin()), std::make_move_iterator(m_queue.end()));
            m_queue.clear();
        }
        if (!m_connection) {
            if (std::chrono::steady_clock::now() < retryAt)
                continue;
            try {
                m_connection = std::make_unique<Connection>(m_url);
                std::cerr << "tovrin-server: the companion feed is connected again\n";
            } catch (const StoreError &) {
                retryAt = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                continue;
            }
        }
        try {
            if (!events.empty()) {
                m_connection->notify(CompanionWire::encode(events, m_origin, ++batch));
            }
            m_connection->drain([&](std::string_view payload) {
                if (auto delivered = assembler.feed(payload))
                    m_deliver(*delivered);
            });
        } catch (const StoreError &) {
            std::cerr << "tovrin-server: the companion feed lost its database connection; reconnecting\n";
            m_connection.reset();
            retryAt = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        }
    }
}
