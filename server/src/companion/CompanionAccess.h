#pragma once

#include "Reply.h"
#include "Store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The rules of pairing a phone and of its read-only companion session, over one Store
// connection. Secrets and tokens are kept only as SHA-256 hashes and never logged. Runs on a
// database worker; holds nothing, so one instance serves every worker.
class CompanionAccess {
public:
    static constexpr int64_t pairingLifetimeSeconds = 600;
    static constexpr int64_t sessionLifetimeSeconds = 12 * 3600;
    static constexpr int maxSessionsPerUser = 3;
    static constexpr std::string_view cookieName = "tovrin_companion";

    static inline const std::string pairingGone =
        "This pairing link was already used or has expired. Show a new one on your computer.";
    static inline const std::string notPaired = "This phone isn't paired. Show the pairing code on your computer.";

    // POST /companion/pair for a signed-in desktop session (its token hash): a new 128-bit
    // secret, valid once for ten minutes.
    Reply pair(Store &store, const Store::SessionUser &user, const std::string &sessionHash, int64_t now) const;

    struct Exchange {
        Reply reply;
        std::string token; // the new companion token, for the cookie; empty on refusal
        int64_t userId = 0;
    };
    // POST /companion/session with {"secret": "..."}: the secret for a companion session.
    Exchange exchange(Store &store, std::string_view body, int64_t now) const;

    struct Session {
        int64_t userId = 0;
        int64_t expiresAt = 0;
        std::string tokenHash;
    };
    // The companion session named by a Cookie header's value.
    std::optional<Session> authenticate(Store &store, std::string_view cookieHeader, int64_t now) const;
    // Whether the session is still valid (not signed out, forgotten, displaced or expired).
    bool stillValid(Store &store, const Session &session, int64_t now) const;

    // The companion token in a Cookie header's value, if any.
    static std::optional<std::string> cookieToken(std::string_view cookieHeader);
    // The Set-Cookie value that hands `token` to the page (Secure when it came over HTTPS).
    static std::string setCookie(const std::string &token, bool secure);
};
