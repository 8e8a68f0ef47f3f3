#include "Accounts.h"

#include "Crypto.h"
#include "EmailAddress.h"

#include <boost/json.hpp>

#include <cctype>
#include <cmath>
#include <ctime>

namespace json = boost::json;

namespace {

const std::string unreadable = "The request could not be read.";

std::optional<json::object> parseObject(std::string_view body)
{
    boost::system::error_code error;
    json::value value = json::parse(body, error);
    if (error || !value.is_object())
        return std::nullopt;
    return std::move(value.as_object());
}

std::optional<std::string> textMember(const json::object &object, const char *key)
{
    const json::value *value = object.if_contains(key);
    if (!value || !value->is_string())
        return std::nullopt;
    return std::string(value->as_string());
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

int64_t windowStart(int64_t now, int64_t length)
{
    return now - now % length;
}

} // namespace

std::string Accounts::month(int64_t now)
{
    const std::time_t time = std::time_t(now);
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m", &utc);
    return text;
}

std::string Accounts::codeHash(const std::string &salt, const std::string &code)
{
    return Crypto::sha256Hex(salt + code);
}

Accounts::Start Accounts::startLogin(Store &store, std::string_view body, const std::string &client, int64_t now) const
{
    const std::optional<json::object> object = parseObject(body);
    if (!object)
        return {Reply::error(400, unreadable), {}, {}};
    const std::optional<std::string> given = textMember(*object, "email");
    const std::optional<std::string> email = given ? EmailAddress::normalize(*given) : std::nullopt;
    if (!email)
        return {Reply::error(400, badAddress), {}, {}};

    const int64_t hour = windowStart(now, 3600);
    store.pruneCounters(hour - 3600);
    if (store.countHit("start-client:" + client, hour) > m_config.codeRequestsPerClientPerHour)
        return {Reply::error(429, "Too many sign-in requests from your network. Try again later."), {}, {}};
    if (store.countHit("start-email:" + *email, hour) > m_config.codesPerAddressPerHour)
        return {Reply::error(429, "Too many codes were sent to this address. Try again in an hour."), {}, {}};

    const std::string code = Crypto::randomCode();
    Store::LoginCode stored;
    stored.salt = Crypto::randomHex(16);
    stored.hash = codeHash(stored.salt, code);
    stored.expiresAt = now + codeLifetimeSeconds;
    store.putCode(store.userFor(*email, now), stored);

    if (m_config.development)
        return {Reply::json(200, json::object{{"devCode", code}}), {}, {}};
    return {Reply::json(200, json::object{}), *email, code};
}

Reply Accounts::verifyLogin(Store &store, std::string_view body, const std::string &client, int64_t now) const
{
    if (store.countHit("verify-client:" + client, windowStart(now, 60)) > m_config.verifiesPerClientPerMinute)
        return Reply::error(429, "Too many tries. Wait a minute and try again.");
    const std::optional<json::object> object = parseObject(body);
    if (!object)
        return Reply::error(400, unreadable);
    const std::optional<std::string> given = textMember(*object, "email");
    const std::optional<std::string> email = given ? EmailAddress::normalize(*given) : std::nullopt;
    const std::optional<std::string> codeText = textMember(*object, "code");
    if (!email)
        return Reply::error(400, badAddress);
    if (!codeText)
        return Reply::error(400, wrongCode);
    const std::string code(trimmed(*codeText));

    // An address that never asked for a code takes the same statements as one whose code is gone
    // (a lookup, then a try that finds nothing), creates no row, and gets the same answer.
    const int64_t user = store.findUser(*email).value_or(0);
    // The try is used up before the comparison, so no number of parallel checks gets more.
    const std::optional<Store::LoginCode> stored = store.takeTry(user, maxTries);
    if (!stored) {
        (void)Crypto::constantTimeEquals(codeHash(code, code), code); // as much hashing as a wrong code
        return Reply::error(400, expiredCode);                        // none asked for, used, or out of tries
    }
    if (stored->expiresAt <= now)
        return Reply::error(400, expiredCode);
    if (!Crypto::constantTimeEquals(codeHash(stored->salt, code), stored->hash))
        return Reply::error(400, wrongCode);
    if (!store.consumeCode(user, stored->hash))
        return Reply::error(400, expiredCode); // a parallel check took it first

    const std::string token = Crypto::newToken();
    store.createSession(Crypto::sha256Hex(token), user, now);
    return Reply::json(200, json::object{{"token", token}, {"email", *email}});
}

namespace {

std::optional<std::string> bearer(std::string_view authorization)
{
    constexpr std::string_view scheme = "bearer ";
    if (authorization.size() <= scheme.size())
        return std::nullopt;
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != scheme[i])
            return std::nullopt;
    }
    const std::string_view token = trimmed(authorization.substr(scheme.size()));
    if (token.empty())
        return std::nullopt;
    return std::string(token);
}

} // namespace

std::optional<std::string> Accounts::tokenHash(std::string_view authorization)
{
    const std::optional<std::string> token = bearer(authorization);
    if (!token)
        return std::nullopt;
    return Crypto::sha256Hex(*token);
}

Reply Accounts::signOut(Store &store, std::string_view authorization, std::string_view body, int64_t now,
                        std::optional<int64_t> *signedOutUser) const
{
    const std::optional<std::string> hash = tokenHash(authorization);
    if (!hash)
        return Reply::json(200, json::object{});
    const std::optional<json::object> object =
        body.empty() ? std::optional<json::object>(json::object{}) : parseObject(body);
    if (!object)
        return Reply::error(400, unreadable);
    const json::value *everywhere = object->if_contains("everywhere");
    if (everywhere && !everywhere->is_bool())
        return Reply::error(400, "everywhere must be true or false.");
    const std::optional<Store::SessionUser> user = store.session(*hash, now, 0, 0);
    if (user && signedOutUser)
        *signedOutUser = user->userId;
    if (user && everywhere && everywhere->as_bool())
        store.deleteSessions(user->userId);
    else
        store.deleteSession(*hash);
    return Reply::json(200, json::object{});
}

bool Accounts::withinHourlyCap(Store &store, const std::string &key, int64_t limit, int64_t now) const
{
    const int64_t hour = windowStart(now, 3600);
    return store.countHit(key, hour) <= limit;
}

std::optional<Store::SessionUser> Accounts::authenticate(Store &store, std::string_view authorization,
                                                         int64_t now) const
{
    const std::optional<std::string> hash = tokenHash(authorization);
    if (!hash)
        return std::nullopt;
    return store.session(*hash, now, now - m_config.sessionIdleSeconds, now - m_config.sessionLifetimeSeconds);
}

Reply Accounts::me(Store &store, const Store::SessionUser &user, int64_t now) const
{
    const double seconds = store.usage(user.userId, month(now));
    return Reply::json(200, json::object{{"email", user.email},
                                         {"minutesUsed", int64_t(std::floor(seconds / 60.0))},
                                         {"minutesLimit", m_config.minutesLimit}});
}

Reply Accounts::addUsage(Store &store, const Store::SessionUser &user, std::string_view body, int64_t now) const
{
    const std::optional<json::object> object = parseObject(body);
    const json::value *value = object ? object->if_contains("sttSeconds") : nullptr;
    const double seconds = value && value->is_number() ? value->to_number<double>() : NAN;
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > maxReportSeconds)
        return Reply::error(400, "sttSeconds must be a number of seconds above 0 and at most 3600.");
    store.addUsage(user.userId, month(now), seconds);
    return Reply::json(200, json::object{});
}

bool Accounts::overLimit(Store &store, const Store::SessionUser &user, int64_t now) const
{
    return store.usage(user.userId, month(now)) >= double(m_config.minutesLimit) * 60.0;
}
