#include "SpeechTokens.h"

#include <boost/json.hpp>

namespace json = boost::json;

namespace {

const std::string unavailable = "The speech service can't be reached right now. Try again in a moment.";

} // namespace

void SpeechTokens::issue(UpstreamClient &client, std::function<void(Reply, const std::string &)> done) const
{
    if (m_config.speechKey.empty()) {
        done(Reply::error(503, "No speech service is configured on this server."), {});
        return;
    }
    if (m_config.speechMode == ServerConfig::SpeechMode::Static) {
        done(Reply::json(200, json::object{{"token", m_config.speechKey}}), {});
        return;
    }
    UpstreamClient::Request request;
    request.url = m_config.speechUrl + "/v1/auth/grant";
    request.headers = {"Authorization: Token " + m_config.speechKey, "Content-Type: application/json",
                       "Accept: application/json"};
    request.body = "{}";
    request.timeoutMs = 10'000;
    client.fetch(std::move(request), [done = std::move(done)](long status, std::string body,
                                                              UpstreamClient::Outcome outcome) {
        const Reply reply = fromGrant(status, body, outcome);
        done(reply, reply.status == 200 ? std::string() : "status " + std::to_string(status) + ", " + outcome.detail);
    });
}

Reply SpeechTokens::fromGrant(long status, const std::string &body, const UpstreamClient::Outcome &outcome)
{
    if (!outcome.ok || status < 200 || status > 299)
        return Reply::error(502, unavailable);
    boost::system::error_code error;
    const json::value value = json::parse(body, error);
    const json::object *object = error ? nullptr : value.if_object();
    const json::value *token = object ? object->if_contains("access_token") : nullptr;
    if (!token || !token->is_string() || token->as_string().empty())
        return Reply::error(502, unavailable);
    json::object answer{{"token", token->as_string()}};
    if (const json::value *expires = object->if_contains("expires_in"); expires && expires->is_number())
        answer["expiresIn"] = expires->to_number<double>();
    return Reply::json(200, answer);
}
