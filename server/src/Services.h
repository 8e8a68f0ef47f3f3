#pragma once

#include "Accounts.h"
#include "AnswerSlots.h"
#include "CodeMailer.h"
#include "PromptTemplate.h"
#include "ServerConfig.h"
#include "SpeechTokens.h"
#include "StorePool.h"
#include "UpstreamClient.h"
#include "companion/CompanionHub.h"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <optional>

// What every connection works with, shared by all loops; made once in main and alive until
// every loop has stopped. Each member is thread-safe or immutable.
struct Services {
    const ServerConfig &config;
    StorePool &store;
    Accounts accounts;
    SpeechTokens speech;
    std::optional<CodeMailer> mailer; // none in development mode
    PromptTemplate prompt;
    AnswerSlots slots;
    std::function<int64_t()> now; // seconds since the epoch
    CompanionHub &companion;
};

// One I/O loop: a single-threaded io_context and the upstream client it drives.
struct Loop {
    boost::asio::io_context &context;
    UpstreamClient &upstream;
    Services &services;
};
