#pragma once

#include "Store.h"

#include <memory>

// The shared store of several instances: one libpq connection, replaced when it drops or a
// statement passes the time-out (on the client side too, so a hung backend fails the call as a
// StoreError within about `timeoutSeconds`).
class PostgresStore : public Store {
public:
    explicit PostgresStore(const std::string &url, int timeoutSeconds = 5);
    ~PostgresStore() override;

    void migrate() override;
    bool ping() override;
    int64_t countHit(const std::string &key, int64_t windowStart) override;
    void pruneCounters(int64_t windowStart) override;
    int64_t userFor(const std::string &email, int64_t now) override;
    std::optional<int64_t> findUser(const std::string &email) override;
    void putCode(int64_t userId, const LoginCode &code) override;
    std::optional<LoginCode> takeTry(int64_t userId, int maxTries) override;
    bool consumeCode(int64_t userId, const std::string &hash) override;
    void createSession(const std::string &tokenHash, int64_t userId, int64_t now) override;
    std::optional<SessionUser> session(const std::string &tokenHash, int64_t now, int64_t usedSince,
                                       int64_t createdAfter) override;
    void deleteSession(const std::string &tokenHash) override;
    void deleteSessions(int64_t userId) override;
    void addUsage(int64_t userId, const std::string &month, double seconds) override;
    double usage(int64_t userId, const std::string &month) override;
    std::optional<CompanionGrant> takePairing(const std::string &secretHash, int64_t now) override;
    void putPairing(const std::string &secretHash, const CompanionGrant &grant, int64_t expiresAt,
                    int64_t now) override;
    void createCompanion(const std::string &tokenHash, const CompanionGrant &grant, int64_t now, int64_t expiresAt,
                         int keep) override;
    std::optional<CompanionSession> companion(const std::string &tokenHash, int64_t now) override;
    void forgetCompanions(int64_t userId) override;

private:
    class Impl;
    std::unique_ptr<Impl> d;
};
