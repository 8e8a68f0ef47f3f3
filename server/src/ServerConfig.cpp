#include "ServerConfig.h"

#include "Store.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

enum class Kind { Text, Secret, Number, Flag };

// Takes a setting's (non-empty) value into the config; "" when it fits, otherwise what is wrong,
// written to follow the variable's name ("must be …").
using Apply = std::function<std::string(ServerConfig &, const std::string &value)>;

struct Option {
    const char *flag; // without "--"
    const char *variable;
    Kind kind;
    const char *defaultText;
    const char *description;
    Apply apply;
};

std::optional<int64_t> number(std::string_view text)
{
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

bool parseHostPort(const std::string &text, std::string &host, uint16_t &port)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    std::string h = text.substr(0, colon);
    if (h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    const std::optional<int64_t> p = number(std::string_view(text).substr(colon + 1));
    boost::system::error_code error;
    boost::asio::ip::make_address(h, error);
    if (!p || *p > 65535 || h.empty() || error)
        return false;
    host = h;
    port = uint16_t(*p);
    return true;
}

// Base URLs get paths appended, so "http://host/v1/" and "http://host/v1" mean the same.
std::string withoutTrailingSlashes(std::string url)
{
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

// scheme://host… with one of `schemes`, a host, and nothing that could split a header line.
bool urlLooksRight(const std::string &url, std::initializer_list<const char *> schemes)
{
    for (const char *scheme : schemes) {
        const std::string prefix = std::string(scheme) + "://";
        if (url.rfind(prefix, 0) != 0)
            continue;
        std::string_view rest = std::string_view(url).substr(prefix.size());
        rest = rest.substr(0, rest.find_first_of("/?#"));
        if (const size_t at = rest.rfind('@'); at != std::string_view::npos)
            rest = rest.substr(at + 1);
        const bool control = std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
        return !rest.empty() && rest.front() != ':' && !control;
    }
    return false;
}

std::string schemeList(std::initializer_list<const char *> schemes)
{
    std::string out;
    for (const char *scheme : schemes)
        out += (out.empty() ? "" : " or ") + std::string(scheme) + "://";
    return out;
}

// A duration: a whole number with s, m, h or d (a bare number is seconds).
std::optional<int64_t> seconds(const std::string &text)
{
    if (text.empty())
        return std::nullopt;
    int64_t unit = 1;
    std::string_view digits = text;
    switch (text.back()) {
    case 's':
        unit = 1;
        digits.remove_suffix(1);
        break;
    case 'm':
        unit = 60;
        digits.remove_suffix(1);
        break;
    case 'h':
        unit = 3600;
        digits.remove_suffix(1);
        break;
    case 'd':
        unit = 86400;
        digits.remove_suffix(1);
        break;
    default:
        break;
    }
    const std::optional<int64_t> count = number(digits);
    if (!count || *count > INT32_MAX)
        return std::nullopt;
    return *count * unit;
}

Apply text(std::string ServerConfig::*field)
{
    return [field](ServerConfig &config, const std::string &value) {
        config.*field = value;
        return std::string();
    };
}

Apply url(std::string ServerConfig::*field, std::initializer_list<const char *> schemes)
{
    return [field, problem = "must be a " + schemeList(schemes) + " URL with a host.",
            schemes = std::vector<const char *>(schemes)](ServerConfig &config, const std::string &value) {
        for (const char *scheme : schemes) {
            if (urlLooksRight(value, {scheme})) {
                config.*field = withoutTrailingSlashes(value);
                return std::string();
            }
        }
        return problem;
    };
}

template <typename T> Apply whole(T ServerConfig::*field, int64_t minimum)
{
    return [field, minimum](ServerConfig &config, const std::string &value) {
        const std::optional<int64_t> parsed = number(value);
        if (!parsed || *parsed < minimum || *parsed > INT32_MAX)
            return "must be a whole number of at least " + std::to_string(minimum) + ".";
        config.*field = T(*parsed);
        return std::string();
    };
}

template <typename T> Apply duration(T ServerConfig::*field, int64_t minimum)
{
    return [field, minimum](ServerConfig &config, const std::string &value) {
        const std::optional<int64_t> parsed = seconds(value);
        if (!parsed || *parsed < minimum)
            return "must be a duration of at least " + std::to_string(minimum) + " s, such as 90s, 20m, 12h or 30d.";
        config.*field = T(*parsed);
        return std::string();
    };
}

Apply flag(bool ServerConfig::*field)
{
    return [field](ServerConfig &config, const std::string &value) {
        if (value == "1" || value == "true")
            config.*field = true;
        else if (value == "0" || value == "false")
            config.*field = false;
        else
            return std::string("must be 1, 0, true or false.");
        return std::string();
    };
}

Apply listen(std::string ServerConfig::*host, uint16_t ServerConfig::*port)
{
    return [host, port](ServerConfig &config, const std::string &value) {
        if (!parseHostPort(value, config.*host, config.*port))
            return std::string("must be address:port, for example 127.0.0.1:8787 or [::1]:8787.");
        return std::string();
    };
}

template <typename T> Apply choice(T ServerConfig::*field, std::vector<std::pair<std::string, T>> names)
{
    return [field, names](ServerConfig &config, const std::string &value) {
        std::string known;
        for (const auto &[name, meaning] : names) {
            if (value == name) {
                config.*field = meaning;
                return std::string();
            }
            known += (known.empty() ? "" : ", ") + name;
        }
        return "must be one of " + known + ".";
    };
}

Apply proxies()
{
    return [](ServerConfig &config, const std::string &value) {
        config.trustedProxies.clear();
        std::string_view rest = value;
        while (!rest.empty()) {
            const size_t comma = rest.find_first_of(", ");
            const std::string_view item = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (item.empty())
                continue;
            const std::optional<Cidr> block = Cidr::parse(item);
            if (!block)
                return "must be a list of addresses or blocks such as 10.0.0.0/8, ::1 (not " + std::string(item) + ").";
            config.trustedProxies.push_back(*block);
        }
        return std::string();
    };
}

using C = ServerConfig;
using Level = ServerConfig::LogLevel;
using Speech = ServerConfig::SpeechMode;

// Every setting. Adding one is one line here plus its member in ServerConfig.
const Option options[] = {
    {"listen", "TOVRIN_SERVER_LISTEN", Kind::Text, "127.0.0.1:8787", "address and port to serve on",
     listen(&C::listenHost, &C::listenPort)},
    {"metrics-listen", "TOVRIN_SERVER_METRICS_LISTEN", Kind::Text, "(none: no metrics)",
     "address and port serving /metrics for Prometheus", listen(&C::metricsHost, &C::metricsPort)},
    {"db", "TOVRIN_SERVER_DB", Kind::Secret, "$XDG_DATA_HOME/tovrin-server/tovrin.db",
     "SQLite file, or a postgresql:// URL", text(&C::database)},
    {"dev", "TOVRIN_SERVER_DEV", Kind::Flag, "0",
     "1: development mode on loopback, sign-in codes are answered instead of mailed", flag(&C::development)},
    {"smtp-url", "TOVRIN_SERVER_SMTP_URL", Kind::Secret, "(none; required outside development mode)",
     "smtp:// or smtps:// URL with user and password", url(&C::smtpUrl, {"smtp", "smtps"})},
    {"mail-from", "TOVRIN_SERVER_MAIL_FROM", Kind::Text, "(none; required outside development mode)",
     "sender address of sign-in mails", text(&C::mailFrom)},
    {"llm-url", "TOVRIN_SERVER_LLM_URL", Kind::Text, "(none: /answer answers 503)",
     "base URL of an OpenAI-compatible API, e.g. http://127.0.0.1:11434/v1", url(&C::llmUrl, {"http", "https"})},
    {"llm-model", "TOVRIN_SERVER_LLM_MODEL", Kind::Text, "(none; required with an LLM URL)", "model name",
     text(&C::llmModel)},
    {"llm-key", "TOVRIN_SERVER_LLM_KEY", Kind::Secret, "(none)", "API key of the answer model", text(&C::llmKey)},
    {"llm-timeout", "TOVRIN_SERVER_LLM_TIMEOUT", Kind::Number, "60",
     "seconds to wait for the model's first piece, and between pieces", whole(&C::llmTimeoutSeconds, 1)},
    {"prompt", "TOVRIN_SERVER_PROMPT", Kind::Text, "(built in)", "file holding the prompt template",
     text(&C::promptFile)},
    {"speech-mode", "TOVRIN_SERVER_SPEECH_MODE", Kind::Text, "grant (local in development mode without a key)",
     "grant: temporary tokens from the provider; static: hand out the key itself; local: recognise speech on this "
     "server",
     choice<Speech>(&C::speechMode, {{"grant", Speech::Grant}, {"static", Speech::Static}, {"local", Speech::Local}})},
    {"speech-url", "TOVRIN_SERVER_SPEECH_URL", Kind::Text, "https://api.deepgram.com", "base URL of the token grant",
     url(&C::speechUrl, {"http", "https"})},
    {"speech-key", "TOVRIN_SERVER_SPEECH_KEY", Kind::Secret, "(none: /stt-token answers 503)",
     "speech provider key (static mode: the token handed out)", text(&C::speechKey)},
    {"speech-model", "TOVRIN_SERVER_SPEECH_MODEL", Kind::Text, "(the first English model installed)",
     "local mode: folder of the speech model, e.g. /usr/share/pocketsphinx/model/en-us", text(&C::speechModel)},
    {"speech-streams", "TOVRIN_SERVER_SPEECH_STREAMS", Kind::Number, "4",
     "local mode: live speech streams at once (about 57 MB each beyond the first)", whole(&C::speechStreams, 1)},
    {"speech-workers", "TOVRIN_SERVER_SPEECH_WORKERS", Kind::Number, "0",
     "local mode: decoding threads (0: one per core)", whole(&C::speechWorkers, 0)},
    {"minutes-limit", "TOVRIN_SERVER_MINUTES_LIMIT", Kind::Number, "600", "listening minutes per user per month",
     whole(&C::minutesLimit, 0)},
    {"codes-per-address", "TOVRIN_SERVER_CODES_PER_ADDRESS", Kind::Number, "5", "sign-in codes per address per hour",
     whole(&C::codesPerAddressPerHour, 1)},
    {"code-requests-per-client", "TOVRIN_SERVER_CODE_REQUESTS_PER_CLIENT", Kind::Number, "30",
     "code requests per client address per hour", whole(&C::codeRequestsPerClientPerHour, 1)},
    {"verifies-per-client", "TOVRIN_SERVER_VERIFIES_PER_CLIENT", Kind::Number, "20",
     "code checks per client address per minute", whole(&C::verifiesPerClientPerMinute, 1)},
    {"speech-tokens-per-user", "TOVRIN_SERVER_SPEECH_TOKENS_PER_USER", Kind::Number, "60",
     "speech tokens per user per hour", whole(&C::speechTokensPerUserPerHour, 1)},
    {"answers-per-user", "TOVRIN_SERVER_ANSWERS_PER_USER", Kind::Number, "3",
     "answers one user may have streaming at once on one instance (0: no cap)", whole(&C::answersPerUser, 0)},
    {"answers-per-user-per-hour", "TOVRIN_SERVER_ANSWERS_PER_USER_PER_HOUR", Kind::Number, "600",
     "answers per user per hour", whole(&C::answersPerUserPerHour, 1)},
    {"session-idle", "TOVRIN_SERVER_SESSION_IDLE", Kind::Text, "30d", "a session unused this long ends (s, m, h or d)",
     duration(&C::sessionIdleSeconds, 60)},
    {"session-lifetime", "TOVRIN_SERVER_SESSION_LIFETIME", Kind::Text, "180d",
     "every session ends this long after sign-in", duration(&C::sessionLifetimeSeconds, 60)},
    {"releases", "TOVRIN_SERVER_RELEASES", Kind::Text, "(none)", "existing folder served under /releases/",
     text(&C::releases)},
    {"threads", "TOVRIN_SERVER_THREADS", Kind::Number, "0", "I/O threads (0: one per core)", whole(&C::threads, 0)},
    {"db-workers", "TOVRIN_SERVER_DB_WORKERS", Kind::Number, "4", "database worker threads", whole(&C::dbWorkers, 1)},
    {"db-timeout", "TOVRIN_SERVER_DB_TIMEOUT", Kind::Text, "5s",
     "database connect and statement time-out (the companion feed's too); a request waiting longer answers 503",
     duration(&C::dbTimeoutSeconds, 1)},
    {"db-queue", "TOVRIN_SERVER_DB_QUEUE", Kind::Number, "1024",
     "database jobs allowed to wait; more answer 503 at once", whole(&C::dbQueue, 1)},
    {"max-connections", "TOVRIN_SERVER_MAX_CONNECTIONS", Kind::Number, "(descriptor limit less room for the rest)",
     "open client connections at most", whole(&C::maxConnections, 1)},
    {"max-connections-per-client", "TOVRIN_SERVER_MAX_CONNECTIONS_PER_CLIENT", Kind::Number, "256",
     "open connections per client address (IPv6: per /64)", whole(&C::maxConnectionsPerClient, 1)},
    {"drain", "TOVRIN_SERVER_DRAIN", Kind::Text, "20s", "on SIGTERM, how long answers in flight may go on",
     duration(&C::drainSeconds, 0)},
    {"trusted-proxies", "TOVRIN_SERVER_TRUSTED_PROXIES", Kind::Text, "(none)",
     "addresses or blocks of your reverse proxies; X-Forwarded-For is believed only from them", proxies()},
    {"log-level", "TOVRIN_SERVER_LOG_LEVEL", Kind::Text, "info", "error, warn, info or debug",
     choice<Level>(&C::logLevel, {{C::levelName(Level::Error), Level::Error},
                                  {C::levelName(Level::Warn), Level::Warn},
                                  {C::levelName(Level::Info), Level::Info},
                                  {C::levelName(Level::Debug), Level::Debug}})},
};

// Settings that were renamed, so an old environment file gets a pointed answer.
const std::map<std::string, std::string> retired = {
    {"TOVRIN_SERVER_FORWARDED", "TOVRIN_SERVER_FORWARDED is gone: list your proxies in TOVRIN_SERVER_TRUSTED_PROXIES."},
};

const Option *byFlag(std::string_view flag)
{
    for (const Option &option : options) {
        if (flag == option.flag)
            return &option;
    }
    return nullptr;
}

std::optional<std::string> readSecretFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    std::string value = text.str();
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.pop_back(); // files written by editors and `echo` end in a line break
    return value;
}

size_t editDistance(const std::string &a, const std::string &b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::vector<std::string> knownVariables()
{
    std::vector<std::string> known;
    for (const Option &option : options) {
        known.push_back(option.variable);
        if (option.kind == Kind::Secret)
            known.push_back(std::string(option.variable) + "_FILE");
    }
    return known;
}

std::string closestKnown(const std::string &name)
{
    std::string best;
    size_t bestDistance = SIZE_MAX;
    for (const std::string &known : knownVariables()) {
        const size_t distance = editDistance(name, known);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = known;
        }
    }
    return best;
}

// "scheme://user:password@…" or a "password=" parameter.
bool carriesPassword(const std::string &location)
{
    const size_t scheme = location.find("://");
    if (scheme != std::string::npos) {
        const size_t at = location.find('@', scheme + 3);
        const size_t end = location.find_first_of("/?", scheme + 3);
        if (at != std::string::npos && at < end && location.find(':', scheme + 3) < at)
            return true;
    }
    return location.find("password=") != std::string::npos;
}

bool isLoopback(const std::string &host)
{
    boost::system::error_code error;
    const boost::asio::ip::address address = boost::asio::ip::make_address(host, error);
    return !error && address.is_loopback();
}

} // namespace

const char *ServerConfig::levelName(LogLevel level)
{
    static const char *const names[] = {"error", "warn", "info", "debug"};
    return names[int(level)];
}

bool ServerConfig::usesPostgres() const
{
    return isPostgresLocation(database);
}

std::vector<std::pair<std::string, std::string>> ServerConfig::describe() const
{
    auto hostPort = [](const std::string &host, uint16_t port) {
        return host.empty()
                   ? std::string("off")
                   : (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    };
    auto set = [](const std::string &secret) { return std::string(secret.empty() ? "not set" : "set"); };
    std::string proxies;
    for (const Cidr &block : trustedProxies)
        proxies += (proxies.empty() ? "" : ",") + block.text();
    return {
        {"TOVRIN_SERVER_LISTEN", hostPort(listenHost, listenPort)},
        {"TOVRIN_SERVER_METRICS_LISTEN", hostPort(metricsHost, metricsPort)},
        {"TOVRIN_SERVER_DB", usesPostgres() ? "PostgreSQL (set)" : "SQLite " + database},
        {"TOVRIN_SERVER_DEV", development ? "1" : "0"},
        {"TOVRIN_SERVER_SMTP_URL", set(smtpUrl)},
        {"TOVRIN_SERVER_MAIL_FROM", mailFrom},
        {"TOVRIN_SERVER_LLM_URL", llmUrl},
        {"TOVRIN_SERVER_LLM_MODEL", llmModel},
        {"TOVRIN_SERVER_LLM_KEY", set(llmKey)},
        {"TOVRIN_SERVER_LLM_TIMEOUT", std::to_string(llmTimeoutSeconds)},
        {"TOVRIN_SERVER_PROMPT", promptFile.empty() ? "built in" : promptFile},
        {"TOVRIN_SERVER_SPEECH_MODE", speechMode == SpeechMode::Grant    ? "grant"
                                      : speechMode == SpeechMode::Static ? "static"
                                                                         : "local"},
        {"TOVRIN_SERVER_SPEECH_MODEL", speechModel.empty() ? "first English model installed" : speechModel},
        {"TOVRIN_SERVER_SPEECH_STREAMS", std::to_string(speechStreams)},
        {"TOVRIN_SERVER_SPEECH_WORKERS", std::to_string(speechWorkers)},
        {"TOVRIN_SERVER_SPEECH_URL", speechUrl},
        {"TOVRIN_SERVER_SPEECH_KEY", set(speechKey)},
        {"TOVRIN_SERVER_MINUTES_LIMIT", std::to_string(minutesLimit)},
        {"TOVRIN_SERVER_ANSWERS_PER_USER", std::to_string(answersPerUser)},
        {"TOVRIN_SERVER_ANSWERS_PER_USER_PER_HOUR", std::to_string(answersPerUserPerHour)},
        {"TOVRIN_SERVER_SPEECH_TOKENS_PER_USER", std::to_string(speechTokensPerUserPerHour)},
        {"TOVRIN_SERVER_SESSION_IDLE", std::to_string(sessionIdleSeconds) + "s"},
        {"TOVRIN_SERVER_SESSION_LIFETIME", std::to_string(sessionLifetimeSeconds) + "s"},
        {"TOVRIN_SERVER_RELEASES", releases},
        {"TOVRIN_SERVER_THREADS", std::to_string(threads)},
        {"TOVRIN_SERVER_DB_WORKERS", std::to_string(dbWorkers)},
        {"TOVRIN_SERVER_DB_TIMEOUT", std::to_string(dbTimeoutSeconds) + "s"},
        {"TOVRIN_SERVER_DB_QUEUE", std::to_string(dbQueue)},
        {"TOVRIN_SERVER_MAX_CONNECTIONS", std::to_string(maxConnections)},
        {"TOVRIN_SERVER_MAX_CONNECTIONS_PER_CLIENT", std::to_string(maxConnectionsPerClient)},
        {"TOVRIN_SERVER_DRAIN", std::to_string(drainSeconds) + "s"},
        {"TOVRIN_SERVER_TRUSTED_PROXIES", proxies},
        {"TOVRIN_SERVER_LOG_LEVEL", levelName(logLevel)},
    };
}

std::string ServerConfig::help()
{
    std::ostringstream out;
    out << "Usage: tovrin-server [--flag value]...\n\n"
           "Every setting is an environment variable or a flag; a flag wins. Secrets (marked *) come\n"
           "from the environment or from a file named by <VARIABLE>_FILE or --<flag>-file, never from\n"
           "a plain flag.\n\n";
    for (const Option &option : options) {
        out << "  --" << option.flag
            << (option.kind == Kind::Flag     ? ""
                : option.kind == Kind::Secret ? "-file FILE"
                                              : " VALUE")
            << "\n      " << option.variable << (option.kind == Kind::Secret ? " *" : "") << "  " << option.description
            << "\n      default: " << option.defaultText << "\n";
    }
    out << "  --help\n      this text\n";
    return out.str();
}

std::variant<ServerConfig, ServerConfig::Exit> ServerConfig::parse(const std::vector<std::string> &arguments,
                                                                   const Environment &environment,
                                                                   const std::vector<std::string> &names)
{
    std::vector<std::string> problems;
    std::map<std::string, std::string> values; // by variable name
    std::map<std::string, std::string> files;  // secret files, by variable name

    const std::vector<std::string> known = knownVariables();
    for (const std::string &name : names) {
        if (name.rfind("TOVRIN_SERVER_", 0) != 0 || std::find(known.begin(), known.end(), name) != known.end())
            continue;
        if (const auto old = retired.find(name); old != retired.end())
            problems.push_back(old->second);
        else
            problems.push_back("Unknown setting " + name + "; did you mean " + closestKnown(name) + "?");
    }
    for (const Option &option : options) {
        if (std::optional<std::string> value = environment(option.variable))
            values[option.variable] = *value;
        if (option.kind == Kind::Secret) {
            if (std::optional<std::string> path = environment(std::string(option.variable) + "_FILE"))
                files[option.variable] = *path;
        }
    }
    for (size_t i = 1; i < arguments.size(); ++i) {
        std::string argument = arguments[i];
        if (argument == "--help" || argument == "-h")
            return Exit{0, help()};
        if (argument.rfind("--", 0) != 0) {
            problems.push_back("Unknown argument " + argument + " (see --help).");
            continue;
        }
        argument.erase(0, 2);
        std::optional<std::string> inlineValue;
        if (const size_t equals = argument.find('='); equals != std::string::npos) {
            inlineValue = argument.substr(equals + 1);
            argument.erase(equals);
        }
        bool isFile = false;
        const Option *option = byFlag(argument);
        if (!option && argument.size() > 5 && argument.compare(argument.size() - 5, 5, "-file") == 0) {
            option = byFlag(argument.substr(0, argument.size() - 5));
            isFile = option && option->kind == Kind::Secret;
            if (!isFile)
                option = nullptr;
        }
        if (!option) {
            problems.push_back("Unknown flag --" + argument + " (see --help).");
            continue;
        }
        std::string value;
        if (option->kind == Kind::Flag && !inlineValue) {
            value = "1";
        } else if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < arguments.size()) {
            value = arguments[++i];
        } else {
            problems.push_back("--" + argument + " needs a value.");
            continue;
        }
        // A database given by a path, or by a URL without a password, holds no secret.
        const bool harmless = std::string_view(option->variable) == "TOVRIN_SERVER_DB" && !carriesPassword(value);
        if (option->kind == Kind::Secret && !isFile && !harmless) {
            // The command line is visible to every user of the machine.
            problems.push_back("--" + argument + " would show a secret to every user of this machine; use --" +
                               argument + "-file FILE or " + option->variable + ".");
            continue;
        }
        if (isFile) {
            files[option->variable] = value;
            values.erase(option->variable);
        } else {
            values[option->variable] = value;
            files.erase(option->variable);
        }
    }
    for (const auto &[variable, path] : files) {
        if (values.count(variable))
            continue; // the value itself was given after the file
        if (std::optional<std::string> secret = readSecretFile(path))
            values[variable] = *secret;
        else
            problems.push_back(variable + "_FILE names a file that can't be read: " + path);
    }

    ServerConfig config;
    for (const Option &option : options) {
        const auto found = values.find(option.variable);
        if (found == values.end() || found->second.empty())
            continue;
        if (std::string problem = option.apply(config, found->second); !problem.empty())
            problems.push_back(std::string(option.variable) + " " + problem);
    }
    if (config.database.empty()) {
        std::optional<std::string> data = environment("XDG_DATA_HOME");
        if (!data || data->empty()) {
            const std::optional<std::string> home = environment("HOME");
            data = home ? *home + "/.local/share" : std::string(".");
        }
        config.database = *data + "/tovrin-server/tovrin.db";
    }

    // A development server with no speech key recognises speech itself, so a first run works.
    if (config.development && config.speechKey.empty() && !values.count("TOVRIN_SERVER_SPEECH_MODE"))
        config.speechMode = SpeechMode::Local;
    if (config.development) {
        // Codes go back to whoever asks: only this machine may ask, and never with mail configured.
        if (!isLoopback(config.listenHost))
            problems.push_back("TOVRIN_SERVER_DEV listens on loopback only; TOVRIN_SERVER_LISTEN must be "
                               "127.0.0.1 or [::1], not " +
                               config.listenHost + ".");
        if (!config.smtpUrl.empty())
            problems.push_back("TOVRIN_SERVER_DEV can't be used with TOVRIN_SERVER_SMTP_URL: development mode "
                               "answers sign-in codes to the client.");
    } else {
        if (config.smtpUrl.empty() && !values.count("TOVRIN_SERVER_SMTP_URL"))
            problems.push_back("TOVRIN_SERVER_SMTP_URL is required: the server mails sign-in codes through it.");
        if (config.mailFrom.empty())
            problems.push_back("TOVRIN_SERVER_MAIL_FROM is required: the sender address of sign-in mails.");
        else if (config.mailFrom.find_first_of("\r\n") != std::string::npos)
            problems.push_back("TOVRIN_SERVER_MAIL_FROM must be one line.");
    }
    if (!config.llmUrl.empty() && config.llmModel.empty())
        problems.push_back("TOVRIN_SERVER_LLM_MODEL is required when TOVRIN_SERVER_LLM_URL is set.");
    if (config.usesPostgres() && !urlLooksRight(config.database, {"postgresql", "postgres"}) &&
        config.database.find("host=") == std::string::npos)
        problems.push_back("TOVRIN_SERVER_DB must be a postgresql:// URL with a host, or a SQLite file.");
    if (!config.releases.empty()) {
        std::error_code error;
        if (!std::filesystem::is_directory(config.releases, error))
            problems.push_back("TOVRIN_SERVER_RELEASES must be an existing folder: " + config.releases);
    }
    if (!config.metricsHost.empty() && config.metricsHost == config.listenHost &&
        config.metricsPort == config.listenPort && config.listenPort != 0)
        problems.push_back("TOVRIN_SERVER_METRICS_LISTEN must differ from TOVRIN_SERVER_LISTEN.");

    if (!problems.empty()) {
        std::string joined;
        for (const std::string &problem : problems)
            joined += problem + "\n";
        return Exit{2, joined};
    }
    return config;
}
