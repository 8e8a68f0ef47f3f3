// tovrin-server: sign-in codes, accounts and minutes, speech tokens, streamed answers, releases.
#include "Server.h"
#include "ServerConfig.h"
#include "Store.h"
#include "StorePool.h"
#include "companion/CompanionHub.h"
#include "companion/PostgresFeed.h"
#include "Crypto.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <thread>

namespace {

std::optional<std::string> environment(const std::string &name)
{
    const char *value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const auto parsed = ServerConfig::parse(std::vector<std::string>(argv, argv + argc), environment);
    if (const auto *exit = std::get_if<ServerConfig::Exit>(&parsed)) {
        (exit->status == 0 ? std::cout : std::cerr) << exit->text << std::flush;
        return exit->status;
    }
    const ServerConfig &config = std::get<ServerConfig>(parsed);

    std::optional<PromptTemplate> prompt = PromptTemplate::builtIn();
    if (!config.promptFile.empty()) {
        prompt = PromptTemplate::fromFile(config.promptFile);
        if (!prompt) {
            std::cerr << "TOVRIN_SERVER_PROMPT names a file that can't be read: " << config.promptFile << "\n";
            return 2;
        }
    }

    std::optional<StorePool> pool;
    try {
        if (!config.usesPostgres()) {
            const std::filesystem::path folder = std::filesystem::path(config.database).parent_path();
            if (!folder.empty())
                std::filesystem::create_directories(folder);
        }
        openStore(config.database)->migrate();
        pool.emplace(config.dbWorkers, [&] { return openStore(config.database); });
    } catch (const std::exception &error) {
        std::cerr << "tovrin-server: the database can't be used: " << error.what() << "\n";
        return 1;
    }

    // Phones are told about answers through the database when instances share one, else in
    // process. The origin keeps answer ids apart across instances.
    const std::string origin = Crypto::randomHex(4);
    std::optional<CompanionHub> companion;
    try {
        companion.emplace(origin, [&](CompanionFeed::Deliver deliver) -> std::unique_ptr<CompanionFeed> {
            if (config.usesPostgres())
                return std::make_unique<PostgresFeed>(config.database, origin, std::move(deliver));
            return std::make_unique<LocalFeed>(std::move(deliver));
        });
    } catch (const std::exception &error) {
        std::cerr << "tovrin-server: the database can't be used: " << error.what() << "\n";
        return 1;
    }

    Services services{config,
                      *pool,
                      Accounts(config),
                      SpeechTokens(config),
                      config.development ? std::nullopt
                                         : std::optional<CodeMailer>(CodeMailer(config.smtpUrl, config.mailFrom)),
                      *prompt,
                      AnswerSlots(config.answersPerUser),
                      [] { return int64_t(std::time(nullptr)); },
                      *companion};

    const int threads = config.threads > 0 ? config.threads : int(std::max(1u, std::thread::hardware_concurrency()));
    std::unique_ptr<Server> server;
    try {
        server = std::make_unique<Server>(services, config.listenHost, config.listenPort, threads);
    } catch (const std::exception &error) {
        std::cerr << "tovrin-server: can't listen on " << config.listenHost << ":" << config.listenPort << ": "
                  << error.what() << "\n";
        return 1;
    }

    // Signals end the run from a small loop of their own.
    boost::asio::io_context signalContext(1);
    boost::asio::signal_set signals(signalContext, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code &error, int) {
        if (!error)
            server->stop();
    });
    std::thread signalThread([&] { signalContext.run(); });

    const std::string host =
        config.listenHost.find(':') != std::string::npos ? "[" + config.listenHost + "]" : config.listenHost;
    std::cout << "tovrin-server listening on http://" << host << ":" << server->port() << " with " << threads
              << " threads, storage: " << (config.usesPostgres() ? "PostgreSQL" : "SQLite " + config.database) << "\n";
    if (config.development)
        std::cout << "Development mode: sign-in codes are answered to the client, not mailed.\n";
    if (config.llmUrl.empty())
        std::cout << "No answer model configured (TOVRIN_SERVER_LLM_URL): /answer answers 503.\n";
    if (config.speechKey.empty())
        std::cout << "No speech key configured (TOVRIN_SERVER_SPEECH_KEY): /stt-token answers 503.\n";
    std::cout << std::flush;

    server->run();
    companion->stopFeed(); // no more deliveries into the loops about to go
    signalContext.stop();
    signalThread.join();
    server.reset();
    return 0;
}
