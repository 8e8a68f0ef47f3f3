#include "AnswerInput.h"
#include "EmailAddress.h"
#include "PromptTemplate.h"
#include "ReleasePath.h"
#include "ServerConfig.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <map>

// What the server accepts from outside before anything is stored, read or sent upstream: e-mail
// addresses, release paths, answer requests, and its own start-up settings.
class TestServerInputs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void emailAddresses_data();
    void emailAddresses();
    void releasePaths_data();
    void releasePaths();
    void answerInputs_data();
    void answerInputs();
    void promptFillsEachPlaceholderOnce();
    void configFromEnvironmentAndFlags();
    void configSecretsFromFilesAndNeverInHelp();
    void configProblemsExitWithTwo_data();
    void configProblemsExitWithTwo();
};

void TestServerInputs::emailAddresses_data()
{
    QTest::addColumn<QByteArray>("given");
    QTest::addColumn<QByteArray>("normalized"); // empty: refused
    QTest::newRow("trimmed and lower-cased")
        << QByteArray("  Ada.Lovelace@Example.COM \n") << QByteArray("ada.lovelace@example.com");
    QTest::newRow("every atext character kept verbatim")
        << QByteArray("o'brien+tag!#$%&*/=?^_`{|}~-x@ex.com") << QByteArray("o'brien+tag!#$%&*/=?^_`{|}~-x@ex.com");
    QTest::newRow("international domain as punycode")
        << QByteArray("jorg@xn--b-hga.de") << QByteArray("jorg@xn--b-hga.de");
    QTest::newRow("non-ASCII refused") << QByteArray("J\xc3\xb6rg@b\xc3\xbc.de") << QByteArray();
    QTest::newRow("quote and semicolon are not atext") << QByteArray("o\"b;x@ex.com") << QByteArray();
    QTest::newRow("leading dot in the local part") << QByteArray(".a@ex.com") << QByteArray();
    QTest::newRow("doubled dot in the local part") << QByteArray("a..b@ex.com") << QByteArray();
    QTest::newRow("local part over 64") << QByteArray(65, 'a') + "@ex.com" << QByteArray();
    QTest::newRow("underscore in the domain") << QByteArray("a@b_c.de") << QByteArray();
    QTest::newRow("label ends in a hyphen") << QByteArray("a@b-.de") << QByteArray();
    QTest::newRow("address literal") << QByteArray("a@[127.0.0.1]") << QByteArray();
    QTest::newRow("tab inside") << QByteArray("a\tb@ex.com") << QByteArray();
    QTest::newRow("no at") << QByteArray("example.com") << QByteArray();
    QTest::newRow("two ats") << QByteArray("a@b@c.de") << QByteArray();
    QTest::newRow("nothing before the at") << QByteArray("@c.de") << QByteArray();
    QTest::newRow("undotted domain") << QByteArray("a@localhost") << QByteArray();
    QTest::newRow("empty label") << QByteArray("a@b..de") << QByteArray();
    QTest::newRow("trailing dot") << QByteArray("a@b.de.") << QByteArray();
    QTest::newRow("inner space") << QByteArray("a b@c.de") << QByteArray();
    QTest::newRow("line break would add a mail header") << QByteArray("a@c.de\r\nBcc: x@y.z") << QByteArray();
    QTest::newRow("angle bracket would change the recipient") << QByteArray("a>@c.de") << QByteArray();
    QTest::newRow("too long") << QByteArray(250, 'a') + "@c.de" << QByteArray();
    QTest::newRow("empty") << QByteArray("   ") << QByteArray();
}

void TestServerInputs::emailAddresses()
{
    QFETCH(QByteArray, given);
    QFETCH(QByteArray, normalized);
    const std::optional<std::string> got = EmailAddress::normalize(given.toStdString());
    QCOMPARE(got ? QByteArray::fromStdString(*got) : QByteArray(), normalized);
}

void TestServerInputs::releasePaths_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("file"); // empty: refused
    QTest::newRow("manifest") << "latest.json"
                              << "latest.json";
    QTest::newRow("archive, escaped") << "Tovrin%2D1.2.zip"
                                      << "Tovrin-1.2.zip";
    QTest::newRow("parent") << ".."
                            << "";
    QTest::newRow("parent, then a file outside") << "../secret.txt"
                                                 << "";
    QTest::newRow("parent, escaped") << "%2e%2e%2fsecret.txt"
                                     << "";
    QTest::newRow("escaped slash") << "sub%2Finner.txt"
                                   << "";
    QTest::newRow("sub-folder") << "sub/inner.txt"
                                << "";
    QTest::newRow("backslash") << "..%5Csecret.txt"
                               << "";
    QTest::newRow("hidden file") << ".hidden"
                                 << "";
    QTest::newRow("NUL") << "latest.json%00.zip"
                         << "";
    QTest::newRow("bad escape") << "latest%2"
                                << "";
    QTest::newRow("folder") << "sub"
                            << "";
    QTest::newRow("link leading outside") << "outside-link"
                                          << "";
    QTest::newRow("missing") << "nothing.zip"
                             << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestServerInputs::releasePaths()
{
    QFETCH(QString, name);
    QFETCH(QString, file);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.filePath("releases");
    QVERIFY(QDir().mkpath(root + "/sub"));
    for (const QString &path : {root + "/latest.json", root + "/Tovrin-1.2.zip", root + "/.hidden",
                                root + "/sub/inner.txt", dir.filePath("secret.txt")}) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    QVERIFY(QFile::link(dir.filePath("secret.txt"), root + "/outside-link"));

    const auto got = ReleasePath::resolve(root.toStdString(), name.toStdString());
    if (file.isEmpty()) {
        QVERIFY2(!got, got ? got->c_str() : "");
    } else {
        QVERIFY(got);
        QCOMPARE(QString::fromStdString(got->filename().string()), file);
    }
}

void TestServerInputs::answerInputs_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("problem"); // empty: accepted
    const QByteArray ok = R"({"question":"Why us?","transcript":[{"speaker":"interviewer","text":"Hi"},)"
                          R"({"speaker":"me","text":"Hello"}],"resume":"","jobDescription":"","extraInstructions":""})";
    QTest::newRow("all five members") << ok << "";
    QTest::newRow("texts may be absent") << QByteArray(R"({"question":"Q","transcript":[]})") << "";
    QTest::newRow("not JSON") << QByteArray("question=Q") << "The question could not be read.";
    QTest::newRow("no question") << QByteArray(R"({"transcript":[]})") << "The question could not be read.";
    QTest::newRow("empty question") << QByteArray(R"({"question":"","transcript":[]})") << "The question is empty.";
    QTest::newRow("resume of the wrong type")
        << QByteArray(R"({"question":"Q","transcript":[],"resume":7})") << "The question could not be read.";
    QTest::newRow("unknown speaker") << QByteArray(R"({"question":"Q","transcript":[{"speaker":"bot","text":"x"}]})")
                                     << "The question could not be read.";
    const QByteArray longResume(100'001, 'r');
    QTest::newRow("resume over the cap") << QByteArray(R"({"question":"Q","transcript":[],"resume":")") + longResume +
                                                "\"}"
                                         << "The resume is too long (at most 100000 characters).";
    // 100 000 two-byte characters are 200 000 bytes but within the cap.
    QByteArray wide;
    for (int i = 0; i < 100'000; ++i)
        wide += "\xc3\xa9";
    QTest::newRow("cap counts characters, not bytes")
        << QByteArray(R"({"question":"Q","transcript":[],"resume":")") + wide + "\"}"
        << "";
    QByteArray many = R"({"question":"Q","transcript":[)";
    for (int i = 0; i < 501; ++i)
        many += QByteArray(i ? "," : "") + R"({"speaker":"me","text":"x"})";
    QTest::newRow("too many lines") << many + "]}"
                                    << "The transcript is too long (at most 500 lines).";
}

void TestServerInputs::answerInputs()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, problem);
    const auto got = AnswerInput::parse(body.toStdString());
    if (problem.isEmpty()) {
        QVERIFY2(std::holds_alternative<AnswerInput>(got),
                 std::holds_alternative<std::string>(got) ? std::get<std::string>(got).c_str() : "");
    } else {
        QVERIFY(std::holds_alternative<std::string>(got));
        QCOMPARE(QString::fromStdString(std::get<std::string>(got)), problem);
    }
}

void TestServerInputs::promptFillsEachPlaceholderOnce()
{
    AnswerInput input;
    input.question = "Why {{resume}}?";
    input.transcript = {{true, "Tell me about {{question}}"}, {false, "Sure"}};
    input.resume = "Ten years of {{jobDescription}}";
    input.language = "es";
    const PromptTemplate::Messages messages =
        PromptTemplate("Q={{question}}\nT={{transcript}}\nR={{resume}}\nJ={{jobDescription}}\nE={{extraInstructions}}"
                       "{{x}}\nL={{language}}")
            .render(input);
    QCOMPARE(QByteArray::fromStdString(messages.system),
             QByteArray("Q=Why {{resume}}?\nT=Interviewer: Tell me about {{question}}\nMe: Sure\n"
                        "R=Ten years of {{jobDescription}}\nJ=(none)\nE=(none){{x}}\nL=Answer in Spanish."));
    QCOMPARE(QByteArray::fromStdString(messages.user), QByteArray("Why {{resume}}?"));

    const std::string builtIn = PromptTemplate::builtIn().render(input).system;
    for (const char *needle : {"first person", "concise", "markdown", "Interviewer: Tell me", "Ten years of"})
        QVERIFY2(builtIn.find(needle) != std::string::npos, needle);
}

namespace {

ServerConfig::Environment environment(std::map<std::string, std::string> values)
{
    return [values](const std::string &name) -> std::optional<std::string> {
        const auto found = values.find(name);
        return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
}

} // namespace

void TestServerInputs::configFromEnvironmentAndFlags()
{
    const auto parsed = ServerConfig::parse({"tovrin-server", "--listen", "0.0.0.0:9000", "--minutes-limit=30"},
                                            environment({{"TOVRIN_SERVER_LISTEN", "127.0.0.1:1"},
                                                         {"TOVRIN_SERVER_SMTP_URL", "smtps://u:p@mail.example.com"},
                                                         {"TOVRIN_SERVER_MAIL_FROM", "Tovrin <no-reply@example.com>"},
                                                         {"TOVRIN_SERVER_TRUSTED_PROXIES", "10.0.0.0/8, ::1"},
                                                         {"TOVRIN_SERVER_SESSION_IDLE", "12h"},
                                                         {"TOVRIN_SERVER_LLM_URL", "http://127.0.0.1:11434/v1/"},
                                                         {"TOVRIN_SERVER_LLM_MODEL", "llama3"},
                                                         {"TOVRIN_SERVER_DB", "postgresql://db/tovrin"},
                                                         {"TOVRIN_SERVER_SPEECH_MODE", "static"}}));
    QVERIFY(std::holds_alternative<ServerConfig>(parsed));
    const ServerConfig &config = std::get<ServerConfig>(parsed);
    QCOMPARE(QByteArray::fromStdString(config.listenHost), QByteArray("0.0.0.0"));
    QCOMPARE(config.listenPort, 9000);
    QCOMPARE(config.minutesLimit, 30);
    QVERIFY(!config.development);
    QCOMPARE(config.trustedProxies.size(), size_t(2));
    QCOMPARE(config.sessionIdleSeconds, 12 * 3600);
    QVERIFY(config.usesPostgres());
    QCOMPARE(QByteArray::fromStdString(config.llmUrl), QByteArray("http://127.0.0.1:11434/v1"));
    QVERIFY(config.speechMode == ServerConfig::SpeechMode::Static);

    const auto defaults = ServerConfig::parse({"tovrin-server", "--dev"}, environment({{"XDG_DATA_HOME", "/data"}}));
    const ServerConfig &d = std::get<ServerConfig>(defaults);
    QCOMPARE(QByteArray::fromStdString(d.listenHost + ":" + std::to_string(d.listenPort)),
             QByteArray("127.0.0.1:8787"));
    QCOMPARE(QByteArray::fromStdString(d.database), QByteArray("/data/tovrin-server/tovrin.db"));
    QCOMPARE(d.minutesLimit, 600);
    QCOMPARE(d.codesPerAddressPerHour, 5);
    QCOMPARE(d.codeRequestsPerClientPerHour, 30);
    QCOMPARE(d.verifiesPerClientPerMinute, 20);
    QCOMPARE(d.answersPerUser, 3);
    QCOMPARE(d.answersPerUserPerHour, 600);
    QCOMPARE(d.speechTokensPerUserPerHour, 60);
    QCOMPARE(d.sessionIdleSeconds, 30 * 86400);
    QCOMPARE(d.sessionLifetimeSeconds, 180 * 86400);
    QCOMPARE(d.drainSeconds, 20);
    QVERIFY(d.metricsHost.empty());
}

void TestServerInputs::configSecretsFromFilesAndNeverInHelp()
{
    QTemporaryDir dir;
    QFile key(dir.filePath("llm-key"));
    QVERIFY(key.open(QIODevice::WriteOnly));
    key.write("sk-from-file\n");
    key.close();
    const auto parsed =
        ServerConfig::parse({"tovrin-server", "--speech-key-file", dir.filePath("llm-key").toStdString()},
                            environment({{"TOVRIN_SERVER_DEV", "1"},
                                         {"TOVRIN_SERVER_LLM_KEY_FILE", dir.filePath("llm-key").toStdString()}}));
    QVERIFY(std::holds_alternative<ServerConfig>(parsed));
    QCOMPARE(QByteArray::fromStdString(std::get<ServerConfig>(parsed).llmKey), QByteArray("sk-from-file"));
    QCOMPARE(QByteArray::fromStdString(std::get<ServerConfig>(parsed).speechKey), QByteArray("sk-from-file"));

    const auto help = ServerConfig::parse({"tovrin-server", "--help"},
                                          environment({{"TOVRIN_SERVER_LLM_KEY", "sk-secret-value"},
                                                       {"TOVRIN_SERVER_SMTP_URL", "smtp://u:pw-secret@mail"}}));
    QVERIFY(std::holds_alternative<ServerConfig::Exit>(help));
    const std::string text = std::get<ServerConfig::Exit>(help).text;
    QCOMPARE(std::get<ServerConfig::Exit>(help).status, 0);
    QVERIFY(text.find("sk-secret-value") == std::string::npos);
    QVERIFY(text.find("pw-secret") == std::string::npos);
    for (const char *variable :
         {"TOVRIN_SERVER_LISTEN", "TOVRIN_SERVER_DB", "TOVRIN_SERVER_DEV", "TOVRIN_SERVER_SMTP_URL",
          "TOVRIN_SERVER_MAIL_FROM", "TOVRIN_SERVER_LLM_URL", "TOVRIN_SERVER_LLM_MODEL", "TOVRIN_SERVER_LLM_KEY",
          "TOVRIN_SERVER_PROMPT", "TOVRIN_SERVER_SPEECH_MODE", "TOVRIN_SERVER_SPEECH_URL", "TOVRIN_SERVER_SPEECH_KEY",
          "TOVRIN_SERVER_MINUTES_LIMIT", "TOVRIN_SERVER_RELEASES", "127.0.0.1:8787", "--listen"})
        QVERIFY2(text.find(variable) != std::string::npos, variable);
}

void TestServerInputs::configProblemsExitWithTwo_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("problems");
    QTest::addColumn<QStringList>("variables"); // NAME=value
    QTest::newRow("unknown variable names the closest")
        << QStringList{"--dev"} << "Unknown setting TOVRIN_SERVER_LLM_MODLE; did you mean TOVRIN_SERVER_LLM_MODEL?\n"
        << QStringList{"TOVRIN_SERVER_LLM_MODLE=x"};
    QTest::newRow("retired forwarded flag")
        << QStringList{"--dev"}
        << "TOVRIN_SERVER_FORWARDED is gone: list your proxies in TOVRIN_SERVER_TRUSTED_PROXIES.\n"
        << QStringList{"TOVRIN_SERVER_FORWARDED=1"};
    QTest::newRow("development mode off loopback")
        << QStringList{"--dev", "--listen", "0.0.0.0:8787"}
        << "TOVRIN_SERVER_DEV listens on loopback only; TOVRIN_SERVER_LISTEN must be 127.0.0.1 or [::1], not "
           "0.0.0.0.\n"
        << QStringList{};
    QTest::newRow("development mode with mail")
        << QStringList{"--dev"}
        << "TOVRIN_SERVER_DEV can't be used with TOVRIN_SERVER_SMTP_URL: development mode answers sign-in codes "
           "to the client.\n"
        << QStringList{"TOVRIN_SERVER_SMTP_URL=smtp://mail.example.com"};
    QTest::newRow("booleans are 1, 0, true or false")
        << QStringList{} << "TOVRIN_SERVER_DEV must be 1, 0, true or false.\n"
        << QStringList{"TOVRIN_SERVER_DEV=yes", "TOVRIN_SERVER_SMTP_URL=smtp://m.example.com",
                       "TOVRIN_SERVER_MAIL_FROM=a@example.com"};
    QTest::newRow("secret as a plain flag")
        << QStringList{"--dev", "--llm-key", "sk-1"}
        << "--llm-key would show a secret to every user of this machine; use --llm-key-file FILE or "
           "TOVRIN_SERVER_LLM_KEY.\n"
        << QStringList{};
    QTest::newRow("a database URL with a password as a plain flag")
        << QStringList{"--dev", "--db", "postgresql://tovrin:pw@db/tovrin", "--db", "/srv/tovrin.db"}
        << "--db would show a secret to every user of this machine; use --db-file FILE or TOVRIN_SERVER_DB.\n"
        << QStringList{};
    QTest::newRow("URLs need a scheme and a host")
        << QStringList{"--dev", "--llm-url", "ftp://x/v1", "--llm-model", "m", "--speech-url", "https://"}
        << "TOVRIN_SERVER_LLM_URL must be a http:// or https:// URL with a host.\n"
           "TOVRIN_SERVER_SPEECH_URL must be a http:// or https:// URL with a host.\n"
        << QStringList{};
    QTest::newRow("releases folder must exist")
        << QStringList{"--dev", "--releases", "/nonexistent/releases"}
        << "TOVRIN_SERVER_RELEASES must be an existing folder: /nonexistent/releases\n"
        << QStringList{};
    QTest::newRow("proxies and durations")
        << QStringList{"--dev", "--trusted-proxies", "10.0.0.0/33", "--session-idle", "3w"}
        << "TOVRIN_SERVER_SESSION_IDLE must be a duration of at least 60 s, such as 90s, 20m, 12h or 30d.\n"
           "TOVRIN_SERVER_TRUSTED_PROXIES must be a list of addresses or blocks such as 10.0.0.0/8, ::1 (not "
           "10.0.0.0/33).\n"
        << QStringList{};
    QTest::newRow("production without mail")
        << QStringList{}
        << "TOVRIN_SERVER_SMTP_URL is required: the server mails sign-in codes through it.\n"
           "TOVRIN_SERVER_MAIL_FROM is required: the sender address of sign-in mails.\n"
        << QStringList{};
    QTest::newRow("model URL without a model")
        << QStringList{"--dev", "--llm-url", "http://x/v1"}
        << "TOVRIN_SERVER_LLM_MODEL is required when TOVRIN_SERVER_LLM_URL is set.\n"
        << QStringList{};
    QTest::newRow("bad number and listen address")
        << QStringList{"--dev", "--minutes-limit", "ten", "--listen", "nowhere"}
        << "TOVRIN_SERVER_LISTEN must be address:port, for example 127.0.0.1:8787 or [::1]:8787.\n"
           "TOVRIN_SERVER_MINUTES_LIMIT must be a whole number of at least 0.\n"
        << QStringList{};
    QTest::newRow("unknown flag") << QStringList{"--dev", "--colour"} << "Unknown flag --colour (see --help).\n"
                                  << QStringList{};
    QTest::newRow("unreadable secret file")
        << QStringList{"--dev", "--llm-key-file", "/nonexistent/key"}
        << "TOVRIN_SERVER_LLM_KEY_FILE names a file that can't be read: /nonexistent/key\n"
        << QStringList{};
}

void TestServerInputs::configProblemsExitWithTwo()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, problems);
    QFETCH(QStringList, variables);
    std::vector<std::string> argv{"tovrin-server"};
    for (const QString &argument : arguments)
        argv.push_back(argument.toStdString());
    std::map<std::string, std::string> values;
    std::vector<std::string> names{"HOME", "PATH"};
    for (const QString &variable : variables) {
        const qsizetype equals = variable.indexOf('=');
        values[variable.left(equals).toStdString()] = variable.mid(equals + 1).toStdString();
        names.push_back(variable.left(equals).toStdString());
    }
    const auto parsed = ServerConfig::parse(argv, environment(values), names);
    QVERIFY(std::holds_alternative<ServerConfig::Exit>(parsed));
    QCOMPARE(std::get<ServerConfig::Exit>(parsed).status, 2);
    QCOMPARE(QString::fromStdString(std::get<ServerConfig::Exit>(parsed).text), problems);
}

QTEST_GUILESS_MAIN(TestServerInputs)
#include "test_inputs.moc"
