#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

// One connection to the server's database. All state lives here (accounts, codes, sessions,
// minutes and rate-limit counters), so instances on one shared database need nothing else.
// Every statement is parameterised. A connection is used by one thread at a time (each database
// worker owns one); a failure of the database throws StoreError.
class Store {
public:
    struct LoginCode {
        std::string salt;
        std::string hash; // SHA-256 of salt + code
        int64_t expiresAt = 0;
        int tries = 0; // wrong and right tries made so far, this one included
    };
    struct SessionUser {
        int64_t userId = 0;
        std::string email;
    };

    virtual ~Store() = default;

    // Creates or upgrades the schema; safe when several instances start at once.
    virtual void migrate() = 0;
    // Whether the database answers a trivial query.
    virtual bool ping() = 0;

    // Adds one to the counter of `key` in the window beginning at `windowStart` and returns the
    // new count; atomic across connections and instances.
    virtual int64_t countHit(const std::string &key, int64_t windowStart) = 0;
    // Forgets windows that began before `windowStart`.
    virtual void pruneCounters(int64_t windowStart) = 0;

    // The user with this (normalised) address, created when new.
    virtual int64_t userFor(const std::string &email, int64_t now) = 0;
    // The user with this address, if there is one; creates nothing.
    virtual std::optional<int64_t> findUser(const std::string &email) = 0;
    // Replaces the user's code; its tries start at zero.
    virtual void putCode(int64_t userId, const LoginCode &code) = 0;
    // Uses up one try of the user's code, if it has fewer than `maxTries`, and returns it.
    // Nothing when there is no code or it has no tries left. Atomic, so no number of concurrent
    // checks can try a code more than `maxTries` times.
    virtual std::optional<LoginCode> takeTry(int64_t userId, int maxTries) = 0;
    // Deletes the user's code if it is still the one with `hash`; true when it was (one winner).
    virtual bool consumeCode(int64_t userId, const std::string &hash) = 0;

    virtual void createSession(const std::string &tokenHash, int64_t userId, int64_t now) = 0;
    // The session's user, if it was used since `usedSince` and began after `createdAfter`; marks
    // it used (at most once a minute, to spare writes).
    virtual std::optional<SessionUser> session(const std::string &tokenHash, int64_t now, int64_t usedSince = 0,
                                               int64_t createdAfter = 0) = 0;
    virtual void deleteSession(const std::string &tokenHash) = 0;
    // Ends every session of the user.
    virtual void deleteSessions(int64_t userId) = 0;

    // Adds atomically, so concurrent reports never lose seconds.
    virtual void addUsage(int64_t userId, const std::string &month, double seconds) = 0;
    virtual double usage(int64_t userId, const std::string &month) = 0;

    // Companion pairings and sessions. Both belong to a user and to the desktop session that
    // made the pairing, and go with it at sign-out.
    struct CompanionGrant {
        int64_t userId = 0;
        std::string pairedBy; // the desktop session's token hash
    };
    struct CompanionSession {
        int64_t userId = 0;
        int64_t expiresAt = 0;
    };
    // Stores a pairing secret's hash; forgets pairings that have expired.
    virtual void putPairing(const std::string &secretHash, const CompanionGrant &grant, int64_t expiresAt,
                            int64_t now) = 0;
    // Deletes the pairing and returns it when it had not expired; one winner, so a secret is
    // used at most once.
    virtual std::optional<CompanionGrant> takePairing(const std::string &secretHash, int64_t now) = 0;
    // Adds a companion session and keeps only the user's `keep` newest ones (this one among
    // them); forgets expired ones.
    virtual void createCompanion(const std::string &tokenHash, const CompanionGrant &grant, int64_t now,
                                 int64_t expiresAt, int keep) = 0;
    // The unexpired companion session with this token hash.
    virtual std::optional<CompanionSession> companion(const std::string &tokenHash, int64_t now) = 0;
    // Ends every companion session and open pairing of the user.
    virtual void forgetCompanions(int64_t userId) = 0;

protected:
    static constexpr int schemaVersion = 2;
    // A session's last use is written at most this often, to spare writes.
    static constexpr int64_t touchEverySeconds = 60;
    // Throws when `version` was written by a newer server than this one.
    static void checkSchemaVersion(int64_t version);
};

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether `location` is a postgresql:// (or postgres://) URL rather than a SQLite file path.
bool isPostgresLocation(const std::string &location);

// Opens a connection to `location`: a SQLite file path or a postgresql:// URL. `timeoutSeconds`
// bounds connecting, each statement (PostgreSQL's statement_timeout) and waiting for a lock
// (SQLite's busy time-out).
std::unique_ptr<Store> openStore(const std::string &location, int timeoutSeconds = 5);
