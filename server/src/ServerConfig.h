#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Everything tovrin-server is told at start: environment variables, each also a command-line
// flag (--listen for TOVRIN_SERVER_LISTEN, ...), the flag winning. Secrets may come from a file
// named by <VARIABLE>_FILE (--<flag>-file). Pure: the environment is passed in.
struct ServerConfig {
    enum class SpeechMode { Grant, Static, Local };

    std::string listenHost = "127.0.0.1";
    uint16_t listenPort = 8787;
    std::string database;     // a SQLite file path, or a postgresql:// URL (a secret: never printed)
    bool development = false; // codes are answered, not mailed
    std::string smtpUrl;      // secret
    std::string mailFrom;
    std::string llmUrl; // base URL of an OpenAI-compatible API ("…/v1"); empty: no answer model
    std::string llmModel;
    std::string llmKey; // secret
    int llmTimeoutSeconds = 60;
    std::string promptFile; // empty: the built-in template
    SpeechMode speechMode = SpeechMode::Grant;
    std::string speechUrl = "https://api.deepgram.com";
    std::string speechKey; // secret; in static mode the token handed out
    std::string speechModel;   // local mode: the model folder; empty: the first English one installed
    int speechStreams = 4;     // local mode: live streams at once (each holds a decoder of ~95 MB)
    int speechWorkers = 0;     // local mode: decoding threads; 0: one per core
    int64_t minutesLimit = 600;
    int64_t codesPerAddressPerHour = 5;
    int64_t codeRequestsPerClientPerHour = 30;
    int64_t verifiesPerClientPerMinute = 20;
    int64_t answersPerUser = 0; // 0: no cap
    std::string releases;       // empty: no releases served
    int threads = 0;            // I/O loops; 0: one per core
    int dbWorkers = 4;
    bool forwarded = false; // trust the last X-Forwarded-For hop as the client address

    bool usesPostgres() const;

    // What the command line asks for, when it is not a run.
    struct Exit {
        int status;       // 0 for --help, 2 for bad settings
        std::string text; // for standard output (status 0) or standard error (one line per problem)
    };
    using Environment = std::function<std::optional<std::string>(const std::string &name)>;

    static std::variant<ServerConfig, Exit> parse(const std::vector<std::string> &arguments,
                                                  const Environment &environment);
    // The --help text: every setting with its variable and default, never a value in use.
    static std::string help();
};
