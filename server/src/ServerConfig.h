#pragma once

#include "ClientAddress.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Everything tovrin-server is told at start: environment variables, each also a command-line
// flag (--listen for TOVRIN_SERVER_LISTEN, ...), the flag winning. Secrets come from the
// environment or from a file named by <VARIABLE>_FILE (--<flag>-file), never from a plain flag,
// which every user of the machine could read. Pure apart from reading the secret files and
// looking at the releases folder: the environment is passed in.
//
// Every setting is one line of the table in ServerConfig.cpp (flag, variable, kind, default,
// description, and what it sets here); an unknown TOVRIN_SERVER_* variable is a problem that
// names the closest known one.
struct ServerConfig {
    enum class SpeechMode { Grant, Static, Local };
    enum class LogLevel { Error, Warn, Info, Debug };

    std::string listenHost = "127.0.0.1";
    uint16_t listenPort = 8787;
    std::string metricsHost; // empty: no metrics listener
    uint16_t metricsPort = 0;
    std::string database;     // a SQLite file path, or a postgresql:// URL (a secret: never printed)
    bool development = false; // codes are answered, not mailed; loopback only
    std::string smtpUrl;      // secret
    std::string mailFrom;
    std::string llmUrl; // base URL of an OpenAI-compatible API ("…/v1"); empty: no answer model
    std::string llmModel;
    std::string llmKey; // secret
    int llmTimeoutSeconds = 60;
    std::string promptFile; // empty: the built-in template
    SpeechMode speechMode = SpeechMode::Grant;
    std::string speechUrl = "https://api.deepgram.com";
    std::string speechKey;   // secret; in static mode the token handed out
    std::string speechModel; // local mode: the model folder; empty: the first English one installed
    int speechStreams = 4;   // local mode: live streams at once (each holds a decoder, ~57 MB)
    int speechWorkers = 0;   // local mode: decoding threads; 0: one per core
    int64_t minutesLimit = 600;
    int64_t codesPerAddressPerHour = 5;
    int64_t codeRequestsPerClientPerHour = 30;
    int64_t verifiesPerClientPerMinute = 20;
    int64_t speechTokensPerUserPerHour = 60;
    int64_t answersPerUser = 3; // at once, on one instance; 0: no cap
    int64_t answersPerUserPerHour = 600;
    int64_t sessionIdleSeconds = 30 * 86400;
    int64_t sessionLifetimeSeconds = 180 * 86400;
    std::string releases; // empty: no releases served
    int threads = 0;      // I/O loops; 0: one per core
    int dbWorkers = 4;
    int dbTimeoutSeconds = 5; // connect and statement time-out; a job waiting longer is refused
    int dbQueue = 1024;       // database jobs waiting at most; more are refused at once
    int maxConnections = 0;   // 0: from the descriptor limit
    int maxConnectionsPerClient = 256;
    int drainSeconds = 20;
    std::vector<Cidr> trustedProxies; // X-Forwarded-For is read only from these peers
    LogLevel logLevel = LogLevel::Info;

    bool usesPostgres() const;
    static const char *levelName(LogLevel level); // "error", "warn", "info", "debug"
    // The effective settings for the start event: every setting by variable, secrets as "set".
    std::vector<std::pair<std::string, std::string>> describe() const;

    // What the command line asks for, when it is not a run.
    struct Exit {
        int status;       // 0 for --help, 2 for bad settings
        std::string text; // for standard output (status 0) or standard error (one line per problem)
    };
    using Environment = std::function<std::optional<std::string>(const std::string &name)>;

    // `names` lists every variable of the environment, to find unknown TOVRIN_SERVER_* ones.
    static std::variant<ServerConfig, Exit> parse(const std::vector<std::string> &arguments,
                                                  const Environment &environment,
                                                  const std::vector<std::string> &names = {});
    // The --help text: every setting with its variable and default, never a value in use.
    static std::string help();
};
