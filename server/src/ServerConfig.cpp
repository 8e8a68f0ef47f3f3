#include "ServerConfig.h"

#include "Store.h"

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

namespace {

enum class Kind { Text, Secret, Number, Flag };

struct Option {
    const char *flag; // without "--"
    const char *variable;
    Kind kind;
    const char *defaultText;
    const char *description;
};

const Option options[] = {
    {"listen", "TOVRIN_SERVER_LISTEN", Kind::Text, "127.0.0.1:8787", "address and port to serve on"},
    {"db", "TOVRIN_SERVER_DB", Kind::Secret, "$XDG_DATA_HOME/tovrin-server/tovrin.db",
     "SQLite file, or a postgresql:// URL"},
    {"dev", "TOVRIN_SERVER_DEV", Kind::Flag, "0", "1: development mode, sign-in codes are answered instead of mailed"},
    {"smtp-url", "TOVRIN_SERVER_SMTP_URL", Kind::Secret, "(none; required outside development mode)",
     "smtp:// or smtps:// URL with user and password"},
    {"mail-from", "TOVRIN_SERVER_MAIL_FROM", Kind::Text, "(none; required outside development mode)",
     "sender address of sign-in mails"},
    {"llm-url", "TOVRIN_SERVER_LLM_URL", Kind::Text, "(none: /answer answers 503)",
     "base URL of an OpenAI-compatible API, e.g. http://127.0.0.1:11434/v1"},
    {"llm-model", "TOVRIN_SERVER_LLM_MODEL", Kind::Text, "(none; required with an LLM URL)", "model name"},
    {"llm-key", "TOVRIN_SERVER_LLM_KEY", Kind::Secret, "(none)", "API key of the answer model"},
    {"llm-timeout", "TOVRIN_SERVER_LLM_TIMEOUT", Kind::Number, "60",
     "seconds to wait for the model's first piece, and between pieces"},
    {"prompt", "TOVRIN_SERVER_PROMPT", Kind::Text, "(built in)", "file holding the prompt template"},
    {"speech-mode", "TOVRIN_SERVER_SPEECH_MODE", Kind::Text, "grant (local in development mode without a key)",
     "grant: temporary tokens from the provider; static: hand out the key itself; local: recognise speech on "
     "this server"},
    {"speech-url", "TOVRIN_SERVER_SPEECH_URL", Kind::Text, "https://api.deepgram.com", "base URL of the token grant"},
    {"speech-key", "TOVRIN_SERVER_SPEECH_KEY", Kind::Secret, "(none: /stt-token answers 503)",
     "speech provider key (static mode: the token handed out)"},
    {"speech-model", "TOVRIN_SERVER_SPEECH_MODEL", Kind::Text, "(the first English model installed)",
     "local mode: folder of the speech model, e.g. /usr/share/pocketsphinx/model/en-us"},
    {"speech-streams", "TOVRIN_SERVER_SPEECH_STREAMS", Kind::Number, "4",
     "local mode: live speech streams at once (each needs about 95 MB)"},
    {"speech-workers", "TOVRIN_SERVER_SPEECH_WORKERS", Kind::Number, "0",
     "local mode: decoding threads (0: one per core)"},
    {"minutes-limit", "TOVRIN_SERVER_MINUTES_LIMIT", Kind::Number, "600", "listening minutes per user per month"},
    {"codes-per-address", "TOVRIN_SERVER_CODES_PER_ADDRESS", Kind::Number, "5", "sign-in codes per address per hour"},
    {"code-requests-per-client", "TOVRIN_SERVER_CODE_REQUESTS_PER_CLIENT", Kind::Number, "30",
     "code requests per client address per hour"},
    {"verifies-per-client", "TOVRIN_SERVER_VERIFIES_PER_CLIENT", Kind::Number, "20",
     "code checks per client address per minute"},
    {"answers-per-user", "TOVRIN_SERVER_ANSWERS_PER_USER", Kind::Number, "0",
     "concurrent answers per user on one instance (0: no cap)"},
    {"releases", "TOVRIN_SERVER_RELEASES", Kind::Text, "(none)", "folder served under /releases/"},
    {"threads", "TOVRIN_SERVER_THREADS", Kind::Number, "0", "I/O threads (0: one per core)"},
    {"db-workers", "TOVRIN_SERVER_DB_WORKERS", Kind::Number, "4", "database worker threads"},
    {"forwarded", "TOVRIN_SERVER_FORWARDED", Kind::Flag, "0",
     "1: behind a reverse proxy, take the client address from X-Forwarded-For"},
};

const Option *byFlag(std::string_view flag)
{
    for (const Option &option : options) {
        if (flag == option.flag)
            return &option;
    }
    return nullptr;
}

std::optional<int64_t> number(const std::string &text)
{
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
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

bool parseListen(const std::string &text, std::string &host, uint16_t &port)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    std::string h = text.substr(0, colon);
    if (h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    const std::optional<int64_t> p = number(text.substr(colon + 1));
    if (!p || *p > 65535 || h.empty())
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

} // namespace

bool ServerConfig::usesPostgres() const
{
    return isPostgresLocation(database);
}

std::string ServerConfig::help()
{
    std::ostringstream out;
    out << "Usage: tovrin-server [--flag value]...\n\n"
           "Every setting is an environment variable or a flag; a flag wins. Secrets (marked *) can also\n"
           "come from a file named by <VARIABLE>_FILE or --<flag>-file.\n\n";
    for (const Option &option : options) {
        out << "  --" << option.flag << (option.kind == Kind::Flag ? "" : " VALUE") << "\n      " << option.variable
            << (option.kind == Kind::Secret ? " *" : "") << "  " << option.description
            << "\n      default: " << option.defaultText << "\n";
    }
    out << "  --help\n      this text\n";
    return out.str();
}

std::variant<ServerConfig, ServerConfig::Exit> ServerConfig::parse(const std::vector<std::string> &arguments,
                                                                   const Environment &environment)
{
    std::vector<std::string> problems;
    std::map<std::string, std::string> values; // by variable name
    std::map<std::string, std::string> files;  // secret files, by variable name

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
    auto text = [&](const char *variable) -> std::optional<std::string> {
        const auto found = values.find(variable);
        if (found == values.end() || found->second.empty())
            return std::nullopt;
        return found->second;
    };
    auto integer = [&](const char *variable, auto &out, int64_t minimum) {
        if (const std::optional<std::string> value = text(variable)) {
            const std::optional<int64_t> parsed = number(*value);
            if (!parsed || *parsed < minimum || *parsed > INT32_MAX)
                problems.push_back(std::string(variable) + " must be a whole number of at least " +
                                   std::to_string(minimum) + ".");
            else
                out = static_cast<std::remove_reference_t<decltype(out)>>(*parsed);
        }
    };
    auto flag = [&](const char *variable, bool &out) {
        if (const std::optional<std::string> value = text(variable)) {
            if (*value == "1" || *value == "true" || *value == "yes")
                out = true;
            else if (*value == "0" || *value == "false" || *value == "no")
                out = false;
            else
                problems.push_back(std::string(variable) + " must be 1 or 0.");
        }
    };

    if (const auto listen = text("TOVRIN_SERVER_LISTEN");
        listen && !parseListen(*listen, config.listenHost, config.listenPort))
        problems.push_back("TOVRIN_SERVER_LISTEN must be host:port, for example 127.0.0.1:8787.");
    config.database = text("TOVRIN_SERVER_DB").value_or("");
    if (config.database.empty()) {
        std::optional<std::string> data = environment("XDG_DATA_HOME");
        if (!data || data->empty()) {
            const std::optional<std::string> home = environment("HOME");
            data = home ? *home + "/.local/share" : std::string(".");
        }
        config.database = *data + "/tovrin-server/tovrin.db";
    }
    flag("TOVRIN_SERVER_DEV", config.development);
    flag("TOVRIN_SERVER_FORWARDED", config.forwarded);
    config.smtpUrl = text("TOVRIN_SERVER_SMTP_URL").value_or("");
    config.mailFrom = text("TOVRIN_SERVER_MAIL_FROM").value_or("");
    config.llmUrl = withoutTrailingSlashes(text("TOVRIN_SERVER_LLM_URL").value_or(""));
    config.llmModel = text("TOVRIN_SERVER_LLM_MODEL").value_or("");
    config.llmKey = text("TOVRIN_SERVER_LLM_KEY").value_or("");
    integer("TOVRIN_SERVER_LLM_TIMEOUT", config.llmTimeoutSeconds, 1);
    config.promptFile = text("TOVRIN_SERVER_PROMPT").value_or("");
    if (const auto mode = text("TOVRIN_SERVER_SPEECH_MODE")) {
        if (*mode == "grant")
            config.speechMode = SpeechMode::Grant;
        else if (*mode == "static")
            config.speechMode = SpeechMode::Static;
        else if (*mode == "local")
            config.speechMode = SpeechMode::Local;
        else
            problems.push_back("TOVRIN_SERVER_SPEECH_MODE must be grant, static or local.");
    }
    config.speechUrl = withoutTrailingSlashes(text("TOVRIN_SERVER_SPEECH_URL").value_or(config.speechUrl));
    config.speechKey = text("TOVRIN_SERVER_SPEECH_KEY").value_or("");
    // A development server with no speech key recognises speech itself, so a first run works.
    if (!text("TOVRIN_SERVER_SPEECH_MODE") && config.development && config.speechKey.empty())
        config.speechMode = SpeechMode::Local;
    config.speechModel = text("TOVRIN_SERVER_SPEECH_MODEL").value_or("");
    integer("TOVRIN_SERVER_SPEECH_STREAMS", config.speechStreams, 1);
    integer("TOVRIN_SERVER_SPEECH_WORKERS", config.speechWorkers, 0);
    integer("TOVRIN_SERVER_MINUTES_LIMIT", config.minutesLimit, 0);
    integer("TOVRIN_SERVER_CODES_PER_ADDRESS", config.codesPerAddressPerHour, 1);
    integer("TOVRIN_SERVER_CODE_REQUESTS_PER_CLIENT", config.codeRequestsPerClientPerHour, 1);
    integer("TOVRIN_SERVER_VERIFIES_PER_CLIENT", config.verifiesPerClientPerMinute, 1);
    integer("TOVRIN_SERVER_ANSWERS_PER_USER", config.answersPerUser, 0);
    config.releases = text("TOVRIN_SERVER_RELEASES").value_or("");
    integer("TOVRIN_SERVER_THREADS", config.threads, 0);
    integer("TOVRIN_SERVER_DB_WORKERS", config.dbWorkers, 1);

    if (!config.development) {
        if (config.smtpUrl.empty())
            problems.push_back(
                "TOVRIN_SERVER_SMTP_URL is required outside development mode (or set TOVRIN_SERVER_DEV=1).");
        else if (config.smtpUrl.rfind("smtp://", 0) != 0 && config.smtpUrl.rfind("smtps://", 0) != 0)
            problems.push_back("TOVRIN_SERVER_SMTP_URL must begin with smtp:// or smtps://.");
        if (config.mailFrom.empty())
            problems.push_back("TOVRIN_SERVER_MAIL_FROM is required outside development mode.");
        else if (config.mailFrom.find_first_of("\r\n") != std::string::npos)
            problems.push_back("TOVRIN_SERVER_MAIL_FROM must be one line.");
    }
    if (!config.llmUrl.empty() && config.llmModel.empty())
        problems.push_back("TOVRIN_SERVER_LLM_MODEL is required when TOVRIN_SERVER_LLM_URL is set.");

    if (!problems.empty()) {
        std::string joined;
        for (const std::string &problem : problems)
            joined += problem + "\n";
        return Exit{2, joined};
    }
    return config;
}
