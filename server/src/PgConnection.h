#pragma once

#include "Store.h"

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// One libpq connection, used from one thread only. Non-blocking underneath: every call waits on
// the socket until its deadline, or until `wake` (an eventfd, or -1) becomes readable, so none
// can hang on a database that stopped answering. The database is also told the time-out
// (statement_timeout, lock_timeout), so what it can end itself ends there. After a TimedOut or
// a wake the connection is in an unknown state: drop it (the database ends the statement when
// it finds the socket closed).
class PgConnection {
public:
    using Clock = std::chrono::steady_clock;
    using Result = std::unique_ptr<PGresult, void (*)(PGresult *)>;

    // A statement or connect that got no answer in time. It may still run on the database later.
    struct TimedOut : StoreError {
        using StoreError::StoreError;
    };

    // Connects before returning; throws StoreError (TimedOut at the deadline). `name` is the
    // application_name the database shows for it.
    PgConnection(const std::string &url, const char *name, std::chrono::milliseconds timeout,
                 Clock::time_point deadline, int wake = -1);
    // Non-blocking: the goodbye is sent if the socket takes it at once.
    ~PgConnection();
    PgConnection(const PgConnection &) = delete;
    PgConnection &operator=(const PgConnection &) = delete;

    PGconn *get() const { return m_connection; }
    int socket() const { return PQsocket(m_connection); }
    bool broken() const { return PQstatus(m_connection) != CONNECTION_OK; }
    bool inTransaction() const { return PQtransactionStatus(m_connection) != PQTRANS_IDLE; }

    // One statement with parameters, all values as text.
    Result query(const char *sql, const std::vector<std::string> &values, Clock::time_point deadline);
    // Statements without parameters, several at once allowed; the last one's result.
    Result script(const char *sql, Clock::time_point deadline);

    // Sends what `send` queued (a PQsend… call, true on success), then reads every result;
    // throws StoreError unless each succeeded, else returns the last.
    template <typename Send> Result run(Send send, Clock::time_point deadline)
    {
        if (!send())
            fail("PostgreSQL: ");
        return collect(deadline);
    }

    // Every notification received so far, in order; `each` returns false to stop early (the
    // rest stay for the next call).
    template <typename Each> bool drain(Each each)
    {
        if (!PQconsumeInput(m_connection))
            fail("PostgreSQL: ");
        while (PGnotify *notice = PQnotifies(m_connection)) {
            const bool more = each(std::string(notice->extra));
            PQfreemem(notice);
            if (!more)
                return false;
        }
        return true;
    }

private:
    [[noreturn]] void fail(const char *prefix) const;
    // Waits for `events` on the socket; throws TimedOut at the deadline, StoreError on a wake.
    void wait(short events, Clock::time_point deadline) const;
    Result collect(Clock::time_point deadline);

    const int m_wake;
    PGconn *m_connection = nullptr;
};
