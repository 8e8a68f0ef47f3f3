// tovrin-server: sign-in codes, accounts and minutes, speech tokens, streamed answers, releases.
#include "Crypto.h"
#include "HttpConnection.h"
#include "Server.h"
#include "ServerConfig.h"
#include "Store.h"
#include "StorePool.h"
#include "companion/CompanionHub.h"
#include "companion/PostgresFeed.h"
#include "speech/LocalSpeech.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <systemd/sd-daemon.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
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

std::vector<std::string> environmentNames()
{
    std::vector<std::string> names;
    for (char **entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        names.emplace_back(text.substr(0, text.find('=')));
    }
    return names;
}

// Room under the descriptor limit for the database, upstream transfers, the log and the listeners.
int64_t connectionCap(const ServerConfig &config, int threads)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const int64_t descriptors = limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : int64_t(limit.rlim_cur);
    // The companion feed's own database connections, on PostgreSQL.
    const int64_t feed = config.usesPostgres() ? PostgresFeed::connections : 0;
    // Each streaming answer also holds one upstream socket: half of what is left.
    const int64_t room = std::max<int64_t>(16, (descriptors - 32 - config.dbWorkers - feed - 2 * threads) / 2);
    return config.maxConnections > 0 ? std::min<int64_t>(config.maxConnections, room) : room;
}

std::string hostText(const std::string &host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    // SIGINT and SIGTERM are blocked in every thread (threads inherit this mask, so it is set
    // before any starts) and read from a signalfd: there is never a handler to remove, so a
    // signal that comes while the process tears down waits instead of killing it half-way.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const auto parsed =
        ServerConfig::parse(std::vector<std::string>(argv, argv + argc), environment, environmentNames());
    if (const auto *exit = std::get_if<ServerConfig::Exit>(&parsed)) {
        (exit->status == 0 ? std::cout : std::cerr) << exit->text << std::flush;
        return exit->status;
    }
    const ServerConfig &config = std::get<ServerConfig>(parsed);
    Log log(config.logLevel);

    std::optional<PromptTemplate> prompt = PromptTemplate::builtIn();
    if (!config.promptFile.empty()) {
        prompt = PromptTemplate::fromFile(config.promptFile);
        if (!prompt) {
            std::cerr << "TOVRIN_SERVER_PROMPT names a file that can't be read: " << config.promptFile << "\n";
            return 2;
        }
    }

    Metrics metrics(HttpConnection::routeNames());
    std::optional<StorePool> pool;
    try {
        if (!config.usesPostgres()) {
            const std::filesystem::path folder = std::filesystem::path(config.database).parent_path();
            if (!folder.empty())
                std::filesystem::create_directories(folder);
        }
        openStore(config.database, config.dbTimeoutSeconds)->migrate();
        pool.emplace(
            config.dbWorkers, [&] { return openStore(config.database, config.dbTimeoutSeconds); },
            size_t(config.dbQueue), std::chrono::seconds(config.dbTimeoutSeconds), &metrics);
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
                return std::make_unique<PostgresFeed>(
                    PostgresFeed::Setup{config.database, origin, std::chrono::seconds(config.dbTimeoutSeconds), &log},
                    std::move(deliver));
            return std::make_unique<LocalFeed>(std::move(deliver));
        });
    } catch (const std::exception &error) {
        std::cerr << "tovrin-server: the database can't be used: " << error.what() << "\n";
        return 1;
    }

    std::unique_ptr<LocalSpeech> localSpeech;
    if (config.speechMode == ServerConfig::SpeechMode::Local) {
        const std::filesystem::path model = config.speechModel.empty()
                                                ? LocalSpeech::defaultModel("/usr/share/pocketsphinx/model")
                                                : std::filesystem::path(config.speechModel);
        try {
            const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
            localSpeech = std::make_unique<LocalSpeech>(
                model, size_t(config.speechStreams), config.speechWorkers > 0 ? size_t(config.speechWorkers) : cores);
        } catch (const std::exception &error) {
            std::cerr << "tovrin-server: local speech can't start: " << error.what()
                      << " (install pocketsphinx-en-us, or set TOVRIN_SERVER_SPEECH_MODEL)\n";
            return 1;
        }
    }

    const int threads = config.threads > 0 ? config.threads : int(std::max(1u, std::thread::hardware_concurrency()));
    ConnectionLimits connections(connectionCap(config, threads), config.maxConnectionsPerClient);
    Services services{config,
                      *pool,
                      Accounts(config),
                      SpeechTokens(config),
                      config.development ? std::nullopt
                                         : std::optional<CodeMailer>(CodeMailer(config.smtpUrl, config.mailFrom)),
                      *prompt,
                      AnswerSlots(config.answersPerUser),
                      [] { return int64_t(std::time(nullptr)); },
                      *companion,
                      log,
                      metrics,
                      connections};
    services.localSpeech = localSpeech.get();

    std::unique_ptr<Server> server;
    uint16_t metricsPort = 0;
    try {
        server = std::make_unique<Server>(services, config.listenHost, config.listenPort, threads);
    } catch (const std::exception &error) {
        std::cerr << "tovrin-server: can't listen on " << hostText(config.listenHost) << ":" << config.listenPort
                  << ": " << error.what() << " (another server there? each instance needs a port of its own)\n";
        return 2;
    }
    if (!config.metricsHost.empty()) {
        try {
            metricsPort = server->listenMetrics(config.metricsHost, config.metricsPort);
        } catch (const std::exception &error) {
            std::cerr << "tovrin-server: can't listen for metrics on " << hostText(config.metricsHost) << ":"
                      << config.metricsPort << ": " << error.what() << "\n";
            return 2;
        }
    }

    // Signals end the run from a small loop of their own: stop accepting, let answers finish for
    // the drain time, end the rest with a final event, then stop. A second signal stops at once.
    boost::asio::io_context signalContext(1);
    const int signalDescriptor = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signalDescriptor < 0) {
        std::cerr << "tovrin-server: can't watch for signals: " << std::strerror(errno) << "\n";
        return 1;
    }
    boost::asio::posix::stream_descriptor signals(signalContext, signalDescriptor);
    boost::asio::steady_timer drainTimer(signalContext);
    const auto drainUntil = std::make_shared<std::chrono::steady_clock::time_point>();
    bool answersEnded = false;
    std::function<void()> waitForAnswers = [&] {
        drainTimer.expires_after(std::chrono::milliseconds(50));
        drainTimer.async_wait([&](const boost::system::error_code &error) {
            if (error)
                return;
            if (metrics.answersInFlight() > 0 && std::chrono::steady_clock::now() < *drainUntil)
                return waitForAnswers();
            if (metrics.answersInFlight() > 0 && !answersEnded) {
                answersEnded = true;
                log.warn("drain ended", {{"answers_cut", metrics.answersInFlight()}});
                server->endAnswers();
                // Their final events are short: give them a moment to be written.
                *drainUntil = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                return waitForAnswers();
            }
            server->stop();
        });
    };
    signalfd_siginfo received{};
    bool stopping = false;
    std::function<void()> waitForSignal;
    auto onSignal = [&](const boost::system::error_code &error, size_t size) {
        if (error || size != sizeof received)
            return;
        const uint32_t signal = received.ssi_signo;
        waitForSignal(); // reads into `received` again
        if (stopping)
            return server->stop();
        stopping = true;
        sd_notify(0, "STOPPING=1");
        log.info("stopping", {{"signal", signal}, {"answers_in_flight", metrics.answersInFlight()}});
        services.draining = true;
        server->stopAccepting();
        *drainUntil = std::chrono::steady_clock::now() + std::chrono::seconds(config.drainSeconds);
        waitForAnswers();
    };
    waitForSignal = [&] { signals.async_read_some(boost::asio::buffer(&received, sizeof received), onSignal); };
    waitForSignal();
    std::thread signalThread([&] { signalContext.run(); });

    boost::json::object settings;
    for (const auto &[name, value] : config.describe())
        settings[name] = value;
    settings["TOVRIN_SERVER_MAX_CONNECTIONS"] = connectionCap(config, threads);
    log.info("start", {{"port", server->port()}, {"threads", threads}, {"settings", settings}});
    if (config.development)
        log.warn("development mode",
                 {{"detail", "sign-in codes are answered to the client, not mailed; loopback only"}});
    std::cout << "tovrin-server listening on http://" << hostText(config.listenHost) << ":" << server->port()
              << " with " << threads
              << " threads, storage: " << (config.usesPostgres() ? "PostgreSQL" : "SQLite " + config.database) << "\n";
    if (metricsPort)
        std::cout << "Metrics on http://" << hostText(config.metricsHost) << ":" << metricsPort << "/metrics\n";
    if (config.llmUrl.empty())
        std::cout << "No answer model configured (TOVRIN_SERVER_LLM_URL): /answer answers 503.\n";
    if (localSpeech)
        std::cout << "Speech is recognised on this server (local mode, " << localSpeech->model().language()
                  << "): basic accuracy.\n";
    else if (config.speechKey.empty())
        std::cout << "No speech key configured (TOVRIN_SERVER_SPEECH_KEY): /stt-token answers 503.\n";
    std::cout << std::flush;
    sd_notify(0, "READY=1");

    server->run();
    companion->stopFeed(); // no more deliveries into the loops about to go
    signalContext.stop();
    signalThread.join();
    if (localSpeech)
        localSpeech->stop(); // its workers post to the loops, which go next
    // So do the database workers: their jobs end within the database time-out, then they go.
    pool.reset();
    server.reset();
    log.info("stop", {{"answers_in_flight", metrics.answersInFlight()}});
    return 0;
}
