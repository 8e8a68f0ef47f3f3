#pragma once

#include "Accounts.h"
#include "AnswerSlots.h"
#include "CodeMailer.h"
#include "ConnectionLimits.h"
#include "Log.h"
#include "Metrics.h"
#include "PromptTemplate.h"
#include "RateLimiter.h"
#include "ServerConfig.h"
#include "SpeechTokens.h"
#include "StorePool.h"
#include "UpstreamClient.h"
#include "companion/CompanionHub.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

class AnswerRelay;

// What every connection works with, shared by all loops; made once in main and alive until
// every loop has stopped. Each member is thread-safe or immutable.
class LocalSpeech;

struct Services {
    const ServerConfig &config;
    StorePool &store;
    Accounts accounts;
    SpeechTokens speech;
    std::optional<CodeMailer> mailer; // none in development mode
    PromptTemplate prompt;
    AnswerSlots slots;
    std::function<int64_t()> now; // seconds since the epoch
    CompanionHub &companion;      // answers mirrored to phones; also the answer observer
    Log &log;
    Metrics &metrics;
    ConnectionLimits &connections;
    RateLimiter limiter = {};           // this instance's refusals, before any database work
    std::atomic<bool> draining = false; // stopping: /readyz answers 503
    LocalSpeech *localSpeech = nullptr; // the speech service of local mode; none in the others
};

// One I/O loop: a single-threaded io_context and the upstream client it drives, and the answers
// streaming on it (so a stopping server can end them). Used on its own thread only.
struct Loop {
    boost::asio::io_context &context;
    UpstreamClient &upstream;
    Services &services;
    std::unordered_set<AnswerRelay *> answers = {};
};
