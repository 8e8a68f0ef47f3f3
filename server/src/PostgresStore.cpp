#include "PostgresStore.h"

#include "PgConnection.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int64_t migrationLock = 0x746f7672696e; // any constant shared by every instance

const char *const schema = R"(
CREATE TABLE users (
    id BIGSERIAL PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    created_at BIGINT NOT NULL
);
CREATE TABLE login_codes (
    user_id BIGINT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
    salt TEXT NOT NULL,
    code_hash TEXT NOT NULL,
    expires_at BIGINT NOT NULL,
    tries INTEGER NOT NULL
);
CREATE TABLE sessions (
    token_hash TEXT PRIMARY KEY,
    user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at BIGINT NOT NULL,
    last_used BIGINT NOT NULL
);
CREATE INDEX sessions_user ON sessions(user_id);
CREATE TABLE usage (
    user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    month TEXT NOT NULL,
    seconds DOUBLE PRECISION NOT NULL,
    PRIMARY KEY (user_id, month)
);
CREATE TABLE rate_counters (
    key TEXT NOT NULL,
    window_start BIGINT NOT NULL,
    count BIGINT NOT NULL,
    PRIMARY KEY (key, window_start)
);
)";

// Version 2: the phone companion's pairing secrets and sessions, both hashed.
const char *const companionSchema = R"(
CREATE TABLE companion_pairings (
    secret_hash TEXT PRIMARY KEY,
    user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    paired_by TEXT NOT NULL REFERENCES sessions(token_hash) ON DELETE CASCADE,
    expires_at BIGINT NOT NULL
);
CREATE TABLE companion_sessions (
    token_hash TEXT PRIMARY KEY,
    user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    paired_by TEXT NOT NULL REFERENCES sessions(token_hash) ON DELETE CASCADE,
    created_at BIGINT NOT NULL,
    expires_at BIGINT NOT NULL
);
CREATE INDEX companion_sessions_user ON companion_sessions(user_id);
CREATE INDEX companion_sessions_paired_by ON companion_sessions(paired_by);
CREATE INDEX companion_pairings_paired_by ON companion_pairings(paired_by);
)";

// Owns one result; rows and columns read as text.
class Result {
public:
    explicit Result(PgConnection::Result result) : m_result(std::move(result)) {}

    int rows() const { return PQntuples(m_result.get()); }
    std::string text(int row, int column) const { return PQgetvalue(m_result.get(), row, column); }
    int64_t integer(int row, int column) const { return std::stoll(text(row, column)); }
    double real(int row, int column) const { return std::stod(text(row, column)); }
    int64_t affected() const
    {
        const char *count = PQcmdTuples(m_result.get());
        return count && *count ? std::stoll(count) : 0;
    }

private:
    PgConnection::Result m_result;
};

std::string str(int64_t value)
{
    return std::to_string(value);
}

std::string str(double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

} // namespace

// Every connect and statement waits at most the time-out, on this side too: a backend that
// stopped answering never trips its own statement_timeout. A connection that timed out, or was
// found broken, is dropped and a new one made for the next statement.
class PostgresStore::Impl {
public:
    Impl(std::string url, int timeoutSeconds) : url(std::move(url)), timeout(std::chrono::seconds(timeoutSeconds))
    {
        connect();
    }

    void connect()
    {
        connection.reset();
        // libpq's message names host and user, never the password.
        connection =
            std::make_unique<PgConnection>(url, "tovrin-server store", timeout, PgConnection::Clock::now() + timeout);
    }

    // One parameterised statement, or (without values and `script`) several statements at once.
    // A connection found broken outside a transaction (the server restarted since the last
    // statement) is replaced and the statement tried once more: it never ran. One that timed out
    // is not: the database may still run it.
    Result run(const char *sql, const std::vector<std::string> &values = {}, bool script = false)
    {
        for (int attempt = 0;; ++attempt) {
            if (!connection)
                connect();
            const bool inTransaction = connection->inTransaction();
            try {
                const auto deadline = PgConnection::Clock::now() + timeout;
                return Result(script ? connection->script(sql, deadline) : connection->query(sql, values, deadline));
            } catch (const PgConnection::TimedOut &) {
                connection.reset();
                throw;
            } catch (const StoreError &) {
                if (!connection->broken())
                    throw; // the database's own error: the connection stays
                connection.reset();
                if (attempt > 0 || inTransaction)
                    throw; // a transaction does not outlive its connection
            }
        }
    }

    void exec(const char *sql) { run(sql); }

    // Ends a failed transaction. Without a connection there is none left to end.
    void rollback() noexcept
    {
        if (!connection)
            return;
        try {
            run("ROLLBACK");
        } catch (const StoreError &) {
            connection.reset();
        }
    }

    std::string url;
    std::chrono::milliseconds timeout;
    std::unique_ptr<PgConnection> connection;
};

PostgresStore::PostgresStore(const std::string &url, int timeoutSeconds)
    : d(std::make_unique<Impl>(url, timeoutSeconds))
{
}

PostgresStore::~PostgresStore() = default;

void PostgresStore::migrate()
{
    d->exec("BEGIN");
    try {
        // Instances starting together take turns; the lock ends with the transaction.
        d->run("SELECT pg_advisory_xact_lock($1)", {str(migrationLock)});
        d->exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        const Result current = d->run("SELECT coalesce(max(version), 0) FROM schema_version");
        const int64_t version = current.integer(0, 0);
        checkSchemaVersion(version);
        if (version < 1) {
            d->run(schema, {}, true);
            d->run("INSERT INTO schema_version (version) VALUES ($1)", {"1"});
        }
        if (version < 2) {
            d->run(companionSchema, {}, true);
            d->run("INSERT INTO schema_version (version) VALUES ($1)", {"2"});
        }
        d->exec("COMMIT");
    } catch (...) {
        d->rollback();
        throw;
    }
}

bool PostgresStore::ping()
{
    try {
        d->run("SELECT 1");
        return true;
    } catch (const StoreError &) {
        return false;
    }
}

int64_t PostgresStore::countHit(const std::string &key, int64_t windowStart)
{
    return d
        ->run("INSERT INTO rate_counters (key, window_start, count) VALUES ($1, $2, 1) "
              "ON CONFLICT (key, window_start) DO UPDATE SET count = rate_counters.count + 1 RETURNING count",
              {key, str(windowStart)})
        .integer(0, 0);
}

void PostgresStore::pruneCounters(int64_t windowStart)
{
    d->run("DELETE FROM rate_counters WHERE window_start < $1", {str(windowStart)});
}

int64_t PostgresStore::userFor(const std::string &email, int64_t now)
{
    d->run("INSERT INTO users (email, created_at) VALUES ($1, $2) ON CONFLICT (email) DO NOTHING", {email, str(now)});
    return d->run("SELECT id FROM users WHERE email = $1", {email}).integer(0, 0);
}

void PostgresStore::putCode(int64_t userId, const LoginCode &code)
{
    d->run("INSERT INTO login_codes (user_id, salt, code_hash, expires_at, tries) VALUES ($1, $2, $3, $4, 0) "
           "ON CONFLICT (user_id) DO UPDATE SET salt = excluded.salt, code_hash = excluded.code_hash, "
           "expires_at = excluded.expires_at, tries = 0",
           {str(userId), code.salt, code.hash, str(code.expiresAt)});
}

std::optional<Store::LoginCode> PostgresStore::takeTry(int64_t userId, int maxTries)
{
    const Result result = d->run("UPDATE login_codes SET tries = tries + 1 WHERE user_id = $1 AND tries < $2 "
                                 "RETURNING salt, code_hash, expires_at, tries",
                                 {str(userId), str(int64_t(maxTries))});
    if (result.rows() == 0)
        return std::nullopt;
    return LoginCode{result.text(0, 0), result.text(0, 1), result.integer(0, 2), int(result.integer(0, 3))};
}

bool PostgresStore::consumeCode(int64_t userId, const std::string &hash)
{
    return d->run("DELETE FROM login_codes WHERE user_id = $1 AND code_hash = $2", {str(userId), hash}).affected() == 1;
}

void PostgresStore::createSession(const std::string &tokenHash, int64_t userId, int64_t now)
{
    d->run("INSERT INTO sessions (token_hash, user_id, created_at, last_used) VALUES ($1, $2, $3, $3)",
           {tokenHash, str(userId), str(now)});
}

std::optional<Store::SessionUser> PostgresStore::session(const std::string &tokenHash, int64_t now, int64_t usedSince,
                                                         int64_t createdAfter)
{
    const Result result = d->run("SELECT s.user_id, u.email, s.last_used FROM sessions s "
                                 "JOIN users u ON u.id = s.user_id "
                                 "WHERE s.token_hash = $1 AND s.last_used >= $2 AND s.created_at > $3",
                                 {tokenHash, str(usedSince), str(createdAfter)});
    if (result.rows() == 0)
        return std::nullopt;
    if (now - result.integer(0, 2) >= touchEverySeconds)
        d->run("UPDATE sessions SET last_used = $1 WHERE token_hash = $2", {str(now), tokenHash});
    return SessionUser{result.integer(0, 0), result.text(0, 1)};
}

void PostgresStore::deleteSession(const std::string &tokenHash)
{
    d->run("DELETE FROM sessions WHERE token_hash = $1", {tokenHash});
}

void PostgresStore::deleteSessions(int64_t userId)
{
    d->run("DELETE FROM sessions WHERE user_id = $1", {str(userId)});
}

std::optional<int64_t> PostgresStore::findUser(const std::string &email)
{
    const Result result = d->run("SELECT id FROM users WHERE email = $1", {email});
    if (result.rows() == 0)
        return std::nullopt;
    return result.integer(0, 0);
}

void PostgresStore::addUsage(int64_t userId, const std::string &month, double seconds)
{
    d->run("INSERT INTO usage (user_id, month, seconds) VALUES ($1, $2, $3) "
           "ON CONFLICT (user_id, month) DO UPDATE SET seconds = usage.seconds + excluded.seconds",
           {str(userId), month, str(seconds)});
}

double PostgresStore::usage(int64_t userId, const std::string &month)
{
    const Result result = d->run("SELECT seconds FROM usage WHERE user_id = $1 AND month = $2", {str(userId), month});
    return result.rows() == 0 ? 0.0 : result.real(0, 0);
}

void PostgresStore::putPairing(const std::string &secretHash, const CompanionGrant &grant, int64_t expiresAt,
                               int64_t now)
{
    d->run("DELETE FROM companion_pairings WHERE expires_at <= $1", {str(now)});
    d->run("INSERT INTO companion_pairings (secret_hash, user_id, paired_by, expires_at) VALUES ($1, $2, $3, $4)",
           {secretHash, str(grant.userId), grant.pairedBy, str(expiresAt)});
}

std::optional<Store::CompanionGrant> PostgresStore::takePairing(const std::string &secretHash, int64_t now)
{
    const Result result = d->run(
        "DELETE FROM companion_pairings WHERE secret_hash = $1 RETURNING user_id, paired_by, expires_at", {secretHash});
    if (result.rows() == 0 || result.integer(0, 2) <= now)
        return std::nullopt;
    return CompanionGrant{result.integer(0, 0), result.text(0, 1)};
}

void PostgresStore::createCompanion(const std::string &tokenHash, const CompanionGrant &grant, int64_t now,
                                    int64_t expiresAt, int keep)
{
    d->exec("BEGIN");
    try {
        // One pairing at a time per user, so the cap holds across instances.
        d->run("SELECT id FROM users WHERE id = $1 FOR UPDATE", {str(grant.userId)});
        d->run("DELETE FROM companion_sessions WHERE expires_at <= $1", {str(now)});
        d->run("INSERT INTO companion_sessions (token_hash, user_id, paired_by, created_at, expires_at) "
               "VALUES ($1, $2, $3, $4, $5)",
               {tokenHash, str(grant.userId), grant.pairedBy, str(now), str(expiresAt)});
        d->run("DELETE FROM companion_sessions WHERE user_id = $1 AND token_hash NOT IN ("
               "SELECT token_hash FROM companion_sessions WHERE user_id = $1 "
               "ORDER BY token_hash = $2 DESC, created_at DESC, token_hash LIMIT $3)",
               {str(grant.userId), tokenHash, str(int64_t(keep))});
        d->exec("COMMIT");
    } catch (...) {
        d->rollback();
        throw;
    }
}

std::optional<Store::CompanionSession> PostgresStore::companion(const std::string &tokenHash, int64_t now)
{
    const Result result =
        d->run("SELECT user_id, expires_at FROM companion_sessions WHERE token_hash = $1 AND expires_at > $2",
               {tokenHash, str(now)});
    if (result.rows() == 0)
        return std::nullopt;
    return CompanionSession{result.integer(0, 0), result.integer(0, 1)};
}

void PostgresStore::forgetCompanions(int64_t userId)
{
    d->run("DELETE FROM companion_sessions WHERE user_id = $1", {str(userId)});
    d->run("DELETE FROM companion_pairings WHERE user_id = $1", {str(userId)});
}
