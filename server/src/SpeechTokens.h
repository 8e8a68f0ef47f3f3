#pragma once

#include "Reply.h"
#include "ServerConfig.h"
#include "UpstreamClient.h"

#include <functional>

// GET /stt-token's answer once the user may listen: a temporary token from the provider's grant
// (POST <url>/v1/auth/grant with the server's key, which never leaves the server), or in static
// mode the configured token itself.
class SpeechTokens {
public:
    explicit SpeechTokens(const ServerConfig &config) : m_config(config) {}

    // `done` runs on the client's loop (at once in static mode, or without a key); `detail` says
    // for the log why a grant failed (status and transfer outcome, never the body), else empty.
    void issue(UpstreamClient &client, std::function<void(Reply, const std::string &detail)> done) const;

    // The answer to a grant's response. Pure.
    static Reply fromGrant(long status, const std::string &body, const UpstreamClient::Outcome &outcome);

private:
    const ServerConfig &m_config;
};
