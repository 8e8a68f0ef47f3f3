#include "SqliteStore.h"

#include <sqlite3.h>

#include <map>
#include <variant>
#include <vector>

namespace {

const char *const schema = R"(
CREATE TABLE users (
    id INTEGER PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    created_at INTEGER NOT NULL
);
CREATE TABLE login_codes (
    user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
    salt TEXT NOT NULL,
    code_hash TEXT NOT NULL,
    expires_at INTEGER NOT NULL,
    tries INTEGER NOT NULL
);
CREATE TABLE sessions (
    token_hash TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at INTEGER NOT NULL,
    last_used INTEGER NOT NULL
);
CREATE INDEX sessions_user ON sessions(user_id);
CREATE TABLE usage (
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    month TEXT NOT NULL,
    seconds REAL NOT NULL,
    PRIMARY KEY (user_id, month)
);
CREATE TABLE rate_counters (
    key TEXT NOT NULL,
    window_start INTEGER NOT NULL,
    count INTEGER NOT NULL,
    PRIMARY KEY (key, window_start)
);
)";

// Version 2: the phone companion's pairing secrets and sessions, both hashed.
const char *const companionSchema = R"(
CREATE TABLE companion_pairings (
    secret_hash TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    paired_by TEXT NOT NULL REFERENCES sessions(token_hash) ON DELETE CASCADE,
    expires_at INTEGER NOT NULL
);
CREATE TABLE companion_sessions (
    token_hash TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    paired_by TEXT NOT NULL REFERENCES sessions(token_hash) ON DELETE CASCADE,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE INDEX companion_sessions_user ON companion_sessions(user_id);
CREATE INDEX companion_sessions_paired_by ON companion_sessions(paired_by);
CREATE INDEX companion_pairings_paired_by ON companion_pairings(paired_by);
)";

using Value = std::variant<int64_t, double, std::string>;

} // namespace

class SqliteStore::Impl {
public:
    Impl(const std::string &path, int timeoutSeconds)
    {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
            sqlite3_close(db);
            db = nullptr;
            throw StoreError("can't open the SQLite database " + path + ": " + message);
        }
        sqlite3_busy_timeout(db, timeoutSeconds * 1000);
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        exec("PRAGMA foreign_keys=ON");
    }

    ~Impl()
    {
        for (auto &[_, statement] : statements)
            sqlite3_finalize(statement);
        sqlite3_close(db);
    }

    void exec(const char *sql)
    {
        char *error = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string message = error ? error : sqlite3_errmsg(db);
            sqlite3_free(error);
            throw StoreError("SQLite: " + message);
        }
    }

    // Runs a cached statement with `values` bound in order; each result row goes to `row`.
    template <typename Row> void query(const char *sql, const std::vector<Value> &values, Row row)
    {
        sqlite3_stmt *statement = prepared(sql);
        for (size_t i = 0; i < values.size(); ++i) {
            const int index = int(i + 1);
            if (const auto *integer = std::get_if<int64_t>(&values[i]))
                sqlite3_bind_int64(statement, index, *integer);
            else if (const auto *real = std::get_if<double>(&values[i]))
                sqlite3_bind_double(statement, index, *real);
            else {
                const std::string &text = std::get<std::string>(values[i]);
                sqlite3_bind_text(statement, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
            }
        }
        int status;
        while ((status = sqlite3_step(statement)) == SQLITE_ROW)
            row(statement);
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        if (status != SQLITE_DONE)
            throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(db));
    }

    void run(const char *sql, const std::vector<Value> &values)
    {
        query(sql, values, [](sqlite3_stmt *) {});
    }

    static std::string text(sqlite3_stmt *statement, int column)
    {
        const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
        return bytes ? std::string(bytes, size_t(sqlite3_column_bytes(statement, column))) : std::string();
    }

    sqlite3 *db = nullptr;

private:
    sqlite3_stmt *prepared(const char *sql)
    {
        const auto found = statements.find(sql);
        if (found != statements.end())
            return found->second;
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
            throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(db));
        statements.emplace(sql, statement);
        return statement;
    }

    std::map<const char *, sqlite3_stmt *> statements; // keyed by the literal's address
};

SqliteStore::SqliteStore(const std::string &path, int timeoutSeconds) : d(std::make_unique<Impl>(path, timeoutSeconds))
{
}

SqliteStore::~SqliteStore() = default;

void SqliteStore::migrate()
{
    d->exec("BEGIN IMMEDIATE");
    try {
        d->exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        int64_t version = 0;
        d->query("SELECT max(version) FROM schema_version", {},
                 [&](sqlite3_stmt *row) { version = sqlite3_column_int64(row, 0); });
        checkSchemaVersion(version);
        if (version < 1) {
            d->exec(schema);
            d->run("INSERT INTO schema_version (version) VALUES (?)", {int64_t(1)});
        }
        if (version < 2) {
            d->exec(companionSchema);
            d->run("INSERT INTO schema_version (version) VALUES (?)", {int64_t(2)});
        }
        d->exec("COMMIT");
    } catch (...) {
        sqlite3_exec(d->db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

bool SqliteStore::ping()
{
    try {
        d->run("SELECT 1", {});
        return true;
    } catch (const StoreError &) {
        return false;
    }
}

int64_t SqliteStore::countHit(const std::string &key, int64_t windowStart)
{
    int64_t count = 0;
    d->query("INSERT INTO rate_counters (key, window_start, count) VALUES (?, ?, 1) "
             "ON CONFLICT (key, window_start) DO UPDATE SET count = count + 1 RETURNING count",
             {key, windowStart}, [&](sqlite3_stmt *row) { count = sqlite3_column_int64(row, 0); });
    return count;
}

void SqliteStore::pruneCounters(int64_t windowStart)
{
    d->run("DELETE FROM rate_counters WHERE window_start < ?", {windowStart});
}

int64_t SqliteStore::userFor(const std::string &email, int64_t now)
{
    d->run("INSERT INTO users (email, created_at) VALUES (?, ?) ON CONFLICT (email) DO NOTHING", {email, now});
    int64_t id = 0;
    d->query("SELECT id FROM users WHERE email = ?", {email},
             [&](sqlite3_stmt *row) { id = sqlite3_column_int64(row, 0); });
    return id;
}

std::optional<int64_t> SqliteStore::findUser(const std::string &email)
{
    std::optional<int64_t> id;
    d->query("SELECT id FROM users WHERE email = ?", {email},
             [&](sqlite3_stmt *row) { id = sqlite3_column_int64(row, 0); });
    return id;
}

void SqliteStore::putCode(int64_t userId, const LoginCode &code)
{
    d->run("INSERT INTO login_codes (user_id, salt, code_hash, expires_at, tries) VALUES (?, ?, ?, ?, 0) "
           "ON CONFLICT (user_id) DO UPDATE SET salt = excluded.salt, code_hash = excluded.code_hash, "
           "expires_at = excluded.expires_at, tries = 0",
           {userId, code.salt, code.hash, code.expiresAt});
}

std::optional<Store::LoginCode> SqliteStore::takeTry(int64_t userId, int maxTries)
{
    std::optional<LoginCode> code;
    d->query("UPDATE login_codes SET tries = tries + 1 WHERE user_id = ? AND tries < ? "
             "RETURNING salt, code_hash, expires_at, tries",
             {userId, int64_t(maxTries)}, [&](sqlite3_stmt *row) {
                 code = LoginCode{Impl::text(row, 0), Impl::text(row, 1), sqlite3_column_int64(row, 2),
                                  sqlite3_column_int(row, 3)};
             });
    return code;
}

bool SqliteStore::consumeCode(int64_t userId, const std::string &hash)
{
    d->run("DELETE FROM login_codes WHERE user_id = ? AND code_hash = ?", {userId, hash});
    return sqlite3_changes(d->db) == 1;
}

void SqliteStore::createSession(const std::string &tokenHash, int64_t userId, int64_t now)
{
    d->run("INSERT INTO sessions (token_hash, user_id, created_at, last_used) VALUES (?, ?, ?, ?)",
           {tokenHash, userId, now, now});
}

std::optional<Store::SessionUser> SqliteStore::session(const std::string &tokenHash, int64_t now, int64_t usedSince,
                                                       int64_t createdAfter)
{
    std::optional<SessionUser> user;
    int64_t lastUsed = 0;
    d->query("SELECT s.user_id, u.email, s.last_used FROM sessions s JOIN users u ON u.id = s.user_id "
             "WHERE s.token_hash = ? AND s.last_used >= ? AND s.created_at > ?",
             {tokenHash, usedSince, createdAfter}, [&](sqlite3_stmt *row) {
                 user = SessionUser{sqlite3_column_int64(row, 0), Impl::text(row, 1)};
                 lastUsed = sqlite3_column_int64(row, 2);
             });
    if (user && now - lastUsed >= touchEverySeconds)
        d->run("UPDATE sessions SET last_used = ? WHERE token_hash = ?", {now, tokenHash});
    return user;
}

void SqliteStore::deleteSession(const std::string &tokenHash)
{
    d->run("DELETE FROM sessions WHERE token_hash = ?", {tokenHash});
}

void SqliteStore::deleteSessions(int64_t userId)
{
    d->run("DELETE FROM sessions WHERE user_id = ?", {userId});
}

void SqliteStore::addUsage(int64_t userId, const std::string &month, double seconds)
{
    d->run("INSERT INTO usage (user_id, month, seconds) VALUES (?, ?, ?) "
           "ON CONFLICT (user_id, month) DO UPDATE SET seconds = seconds + excluded.seconds",
           {userId, month, seconds});
}

double SqliteStore::usage(int64_t userId, const std::string &month)
{
    double seconds = 0;
    d->query("SELECT seconds FROM usage WHERE user_id = ? AND month = ?", {userId, month},
             [&](sqlite3_stmt *row) { seconds = sqlite3_column_double(row, 0); });
    return seconds;
}

void SqliteStore::putPairing(const std::string &secretHash, const CompanionGrant &grant, int64_t expiresAt, int64_t now)
{
    d->run("DELETE FROM companion_pairings WHERE expires_at <= ?", {now});
    d->run("INSERT INTO companion_pairings (secret_hash, user_id, paired_by, expires_at) VALUES (?, ?, ?, ?)",
           {secretHash, grant.userId, grant.pairedBy, expiresAt});
}

std::optional<Store::CompanionGrant> SqliteStore::takePairing(const std::string &secretHash, int64_t now)
{
    std::optional<CompanionGrant> grant;
    d->query("DELETE FROM companion_pairings WHERE secret_hash = ? RETURNING user_id, paired_by, expires_at",
             {secretHash}, [&](sqlite3_stmt *row) {
                 if (sqlite3_column_int64(row, 2) > now)
                     grant = CompanionGrant{sqlite3_column_int64(row, 0), Impl::text(row, 1)};
             });
    return grant;
}

void SqliteStore::createCompanion(const std::string &tokenHash, const CompanionGrant &grant, int64_t now,
                                  int64_t expiresAt, int keep)
{
    d->exec("BEGIN IMMEDIATE");
    try {
        d->run("DELETE FROM companion_sessions WHERE expires_at <= ?", {now});
        d->run("INSERT INTO companion_sessions (token_hash, user_id, paired_by, created_at, expires_at) "
               "VALUES (?, ?, ?, ?, ?)",
               {tokenHash, grant.userId, grant.pairedBy, now, expiresAt});
        d->run("DELETE FROM companion_sessions WHERE user_id = ? AND token_hash NOT IN ("
               "SELECT token_hash FROM companion_sessions WHERE user_id = ? "
               "ORDER BY token_hash = ? DESC, created_at DESC, rowid DESC LIMIT ?)",
               {grant.userId, grant.userId, tokenHash, int64_t(keep)});
        d->exec("COMMIT");
    } catch (...) {
        sqlite3_exec(d->db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::optional<Store::CompanionSession> SqliteStore::companion(const std::string &tokenHash, int64_t now)
{
    std::optional<CompanionSession> session;
    d->query("SELECT user_id, expires_at FROM companion_sessions WHERE token_hash = ? AND expires_at > ?",
             {tokenHash, now}, [&](sqlite3_stmt *row) {
                 session = CompanionSession{sqlite3_column_int64(row, 0), sqlite3_column_int64(row, 1)};
             });
    return session;
}

void SqliteStore::forgetCompanions(int64_t userId)
{
    d->run("DELETE FROM companion_sessions WHERE user_id = ?", {userId});
    d->run("DELETE FROM companion_pairings WHERE user_id = ?", {userId});
}
