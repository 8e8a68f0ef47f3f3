/*
 * Drives libpq's non-blocking calls step by step. The constructor polls until connected; query()
 * and script() pass a send call to run(), which sends it and lets collect() flush the request and
 * read the results. All of them sleep in wait(), which enforces the deadline and the wake
 * descriptor.
 */
#include "PgConnection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

PgConnection::PgConnection(const std::string &url, const char *name, std::chrono::milliseconds timeout,
                           Clock::time_point deadline, int wake)
    : m_wake(wake)
{
    const std::string millis = std::to_string(timeout.count());
    // A time-out of 5 s gives "-c statement_timeout=5000 -c lock_timeout=5000".
    const std::string options = "-c statement_timeout=" + millis + " -c lock_timeout=" + millis;
    // The name first, so a URL that sets its own keeps it; the time-outs after, so they hold.
    const char *keys[] = {"application_name", "dbname", "options", nullptr};
    const char *values[] = {name, url.c_str(), options.c_str(), nullptr};
    // The 1 makes libpq expand "dbname", so a whole URL may stand there.
    m_connection = PQconnectStartParams(keys, values, 1);
    try {
        if (!m_connection || PQstatus(m_connection) == CONNECTION_BAD)
            fail("can't connect to PostgreSQL: ");
        // libpq asks callers to begin as if the last poll had said "writing", so the socket is
        // awaited before the first PQconnectPoll.
        for (PostgresPollingStatusType state = PGRES_POLLING_WRITING; state != PGRES_POLLING_OK;
             state = PQconnectPoll(m_connection)) {
            if (state == PGRES_POLLING_FAILED)
                fail("can't connect to PostgreSQL: ");
            wait(state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
        }
        if (PQsetnonblocking(m_connection, 1) != 0)
            fail("PostgreSQL: ");
    } catch (...) {
        // The destructor doesn't run when a constructor throws, so the connection is freed here.
        PQfinish(m_connection);
        throw;
    }
}

PgConnection::~PgConnection()
{
    PQfinish(m_connection);
}

PgConnection::Result PgConnection::query(const char *sql, const std::vector<std::string> &values,
                                         Clock::time_point deadline)
{
    std::vector<const char *> pointers;
    for (const std::string &value : values)
        pointers.push_back(value.c_str());
    return run(
        [&] {
            return PQsendQueryParams(m_connection, sql, int(values.size()), nullptr, pointers.data(), nullptr, nullptr,
                                     0);
        },
        deadline);
}

PgConnection::Result PgConnection::script(const char *sql, Clock::time_point deadline)
{
    return run([&] { return PQsendQuery(m_connection, sql); }, deadline);
}

void PgConnection::fail(const char *prefix) const
{
    throw StoreError(prefix + std::string(m_connection ? PQerrorMessage(m_connection) : "out of memory"));
}

void PgConnection::wait(short events, Clock::time_point deadline) const
{
    for (;;) {
        // Rounded up, so 0.4 ms left still polls for 1 ms instead of counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            throw TimedOut("PostgreSQL: no answer within the time-out");
        pollfd fds[2] = {{PQsocket(m_connection), events, 0}, {m_wake, POLLIN, 0}};
        // A wait longer than a minute is split into several polls; the loop works out the rest
        // anew each time.
        const int ready = ::poll(fds, m_wake >= 0 ? 2 : 1, int(std::min<int64_t>(left, 60000)));
        if (ready < 0 && errno != EINTR)
            throw StoreError(std::string("PostgreSQL: poll: ") + std::strerror(errno));
        // Checked before the socket, so a stop wins when both are ready.
        if (m_wake >= 0 && fds[1].revents)
            throw StoreError("PostgreSQL: stopping");
        if (ready > 0)
            return;
    }
}

PgConnection::Result PgConnection::collect(Clock::time_point deadline)
{
    for (int left; (left = PQflush(m_connection)) != 0;) {
        if (left < 0)
            fail("PostgreSQL: ");
        // Also waits for input: a server blocked on sending to us would not read the rest of our
        // request.
        wait(POLLIN | POLLOUT, deadline);
        if (!PQconsumeInput(m_connection))
            fail("PostgreSQL: ");
    }
    Result last(nullptr, &PQclear);
    std::string error;
    for (;;) {
        // PQgetResult would block while libpq is busy, past the deadline.
        while (PQisBusy(m_connection)) {
            wait(POLLIN, deadline);
            if (!PQconsumeInput(m_connection))
                fail("PostgreSQL: ");
        }
        // Read until null even after an error, because libpq accepts no new statement before that.
        // The first error is kept and thrown afterwards.
        Result result(PQgetResult(m_connection), &PQclear);
        if (!result)
            break;
        const ExecStatusType status = PQresultStatus(result.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && error.empty()) {
            const char *message = PQresultErrorMessage(result.get());
            error = *message ? message : PQresStatus(status);
        }
        last = std::move(result);
    }
    if (!error.empty())
        throw StoreError("PostgreSQL: " + error);
    if (!last)
        fail("PostgreSQL: ");
    return last;
}
