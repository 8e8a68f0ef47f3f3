#include "companion/CompanionAccess.h"

#include "Crypto.h"

#include <boost/json.hpp>

namespace json = boost::json;

namespace {

bool isHex(std::string_view text)
{
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

constexpr size_t secretBytes = 16; // 128 bits

} // namespace

Reply CompanionAccess::pair(Store &store, const Store::SessionUser &user, const std::string &sessionHash,
                            int64_t now) const
{
    const std::string secret = Crypto::randomHex(secretBytes);
    store.putPairing(Crypto::sha256Hex(secret), {user.userId, sessionHash}, now + pairingLifetimeSeconds, now);
    return Reply::json(200, json::object{{"secret", secret}, {"expiresIn", pairingLifetimeSeconds}});
}

CompanionAccess::Exchange CompanionAccess::exchange(Store &store, std::string_view body, int64_t now) const
{
    boost::system::error_code error;
    const json::value value = json::parse(body, error);
    const json::value *secret = !error && value.is_object() ? value.as_object().if_contains("secret") : nullptr;
    if (!secret || !secret->is_string() || secret->as_string().size() != secretBytes * 2 ||
        !isHex(secret->as_string()))
        return {Reply::error(400, pairingGone), {}, 0};
    const std::optional<Store::CompanionGrant> grant =
        store.takePairing(Crypto::sha256Hex(std::string(secret->as_string())), now);
    if (!grant)
        return {Reply::error(410, pairingGone), {}, 0};
    const std::string token = Crypto::newToken();
    store.createCompanion(Crypto::sha256Hex(token), *grant, now, now + sessionLifetimeSeconds, maxSessionsPerUser);
    return {Reply::json(200, json::object{{"expiresIn", sessionLifetimeSeconds}}), token, grant->userId};
}

std::optional<CompanionAccess::Session> CompanionAccess::authenticate(Store &store, std::string_view cookieHeader,
                                                                      int64_t now) const
{
    const std::optional<std::string> token = cookieToken(cookieHeader);
    if (!token)
        return std::nullopt;
    Session session;
    session.tokenHash = Crypto::sha256Hex(*token);
    const std::optional<Store::CompanionSession> stored = store.companion(session.tokenHash, now);
    if (!stored)
        return std::nullopt;
    session.userId = stored->userId;
    session.expiresAt = stored->expiresAt;
    return session;
}

bool CompanionAccess::stillValid(Store &store, const Session &session, int64_t now) const
{
    const std::optional<Store::CompanionSession> stored = store.companion(session.tokenHash, now);
    return stored && stored->userId == session.userId;
}

std::optional<std::string> CompanionAccess::cookieToken(std::string_view header)
{
    // "a=1; tovrin_companion=<token>; b=2"
    while (!header.empty()) {
        const size_t end = header.find(';');
        std::string_view pair = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        while (!pair.empty() && pair.front() == ' ')
            pair.remove_prefix(1);
        while (!pair.empty() && pair.back() == ' ')
            pair.remove_suffix(1);
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos || pair.substr(0, equals) != cookieName)
            continue;
        const std::string_view token = pair.substr(equals + 1);
        if (token.empty() || token.size() > 128)
            return std::nullopt;
        return std::string(token);
    }
    return std::nullopt;
}

std::string CompanionAccess::setCookie(const std::string &token, bool secure)
{
    return std::string(cookieName) + "=" + token + "; Path=/companion; Max-Age=" +
           std::to_string(sessionLifetimeSeconds) + "; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}
