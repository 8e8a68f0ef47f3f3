#pragma once

#include "Reply.h"
#include "ServerConfig.h"
#include "Store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The rules of sign-in, sessions and minutes, over one Store connection. Runs on a database
// worker; holds nothing but the settings, so one instance serves every worker.
class Accounts {
public:
    static constexpr int64_t codeLifetimeSeconds = 600;
    static constexpr int maxTries = 5;
    static constexpr double maxReportSeconds = 3600;

    static inline const std::string wrongCode = "That code isn't right. Check the e-mail and try again.";
    static inline const std::string expiredCode = "That code has expired. Ask for a new one.";
    static inline const std::string signedOut = "Please sign in again.";
    static inline const std::string badAddress = "That e-mail address doesn't look right.";

    explicit Accounts(const ServerConfig &config) : m_config(config) {}

    struct Start {
        Reply reply;                       // sent when there is nothing to mail, or once mailed
        std::optional<std::string> mailTo; // set when a code is to be mailed
        std::string code;
    };
    // POST /auth/start. `client` keys the per-client limit.
    Start startLogin(Store &store, std::string_view body, const std::string &client, int64_t now) const;
    // POST /auth/verify.
    Reply verifyLogin(Store &store, std::string_view body, const std::string &client, int64_t now) const;
    // POST /auth/signout: 200 whether or not the token was known. With {"everywhere": true} every
    // session of the token's user ends. `signedOutUser` says whose session it was.
    Reply signOut(Store &store, std::string_view authorization, std::string_view body, int64_t now,
                  std::optional<int64_t> *signedOutUser = nullptr) const;
    // Counts one use of `key` this hour in the database; false past `limit` (exact across
    // instances).
    bool withinHourlyCap(Store &store, const std::string &key, int64_t limit, int64_t now) const;

    // The user of an "authorization: Bearer <token>" header value, while the session has been
    // used within the idle time-out and is younger than the session lifetime.
    std::optional<Store::SessionUser> authenticate(Store &store, std::string_view authorization, int64_t now) const;
    Reply me(Store &store, const Store::SessionUser &user, int64_t now) const;
    Reply addUsage(Store &store, const Store::SessionUser &user, std::string_view body, int64_t now) const;
    // Whether the user has used up this month's minutes.
    bool overLimit(Store &store, const Store::SessionUser &user, int64_t now) const;

    // "YYYY-MM" of `now` (seconds since the epoch) in UTC.
    static std::string month(int64_t now);
    static std::string codeHash(const std::string &salt, const std::string &code);
    // The stored hash of the session token in an "authorization: Bearer <token>" header value.
    static std::optional<std::string> tokenHash(std::string_view authorization);

private:
    const ServerConfig &m_config;
};
