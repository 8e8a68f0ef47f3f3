// test-locks: secrets
#include "backend/BackendClient.h"
#include "backend/Keychain.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackSpeechService.h"
#include "support/TestUtil.h"
#include "support/TovrinServerProcess.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// Tovrin's own client against Tovrin's own server: the client's sign-in calls, the answer test
// mode and the speech test mode, each through the real programs and a real SQLite file, with
// loopback fakes only where the outside world would be (the model, the speech service).
using Script = LoopbackHttpServer::Script;

namespace {

QByteArray delta(const QString &text)
{
    return QJsonDocument(QJsonObject{{"choices", QJsonArray{QJsonObject{{"delta", QJsonObject{{"content", text}}}}}}})
        .toJson(QJsonDocument::Compact);
}

struct Outcome {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the client executable to its end while this thread serves the loopback peers.
// `settings`: the client's settings file, empty for none.
Outcome runClient(const QStringList &arguments, const QMap<QString, QString> &environment,
                  const QByteArray &settings = {})
{
    QTemporaryDir config;
    if (!settings.isEmpty()) {
        QDir(config.path()).mkpath(QStringLiteral("Tovrin"));
        QFile file(config.filePath(QStringLiteral("Tovrin/Tovrin.conf")));
        if (file.open(QIODevice::WriteOnly))
            file.write(settings);
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    env.remove(QStringLiteral("TOVRIN_RESUME"));
    for (auto it = environment.begin(); it != environment.end(); ++it)
        env.insert(it.key(), it.value());
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(TOVRIN_BIN), arguments);
    Outcome outcome;
    if (!process.waitForStarted())
        return outcome;
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 60000))
        return outcome;
    outcome.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.out = process.readAllStandardOutput();
    outcome.err = process.readAllStandardError();
    return outcome;
}

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void clientSignsInAndOut();
    void answerTestModePrintsTheStreamedAnswer();
    void answerTestModeShowsTheServersError();
    void speechTestModeWithStaticTokens();

private:
    QTemporaryDir m_data;
};

void TestEndToEnd::init()
{
    Keychain::remove();
    qunsetenv("TOVRIN_TOKEN");
}

void TestEndToEnd::cleanup()
{
    Keychain::remove();
    qunsetenv("TOVRIN_SERVER");
}

void TestEndToEnd::clientSignsInAndOut()
{
    TovrinServerProcess server(TOVRIN_SERVER_BIN, {},
                               {{"TOVRIN_SERVER_DEV", "1"},
                                {"TOVRIN_SERVER_DB", m_data.filePath("signin.db")},
                                {"TOVRIN_SERVER_SPEECH_MODE", "static"},
                                {"TOVRIN_SERVER_SPEECH_KEY", "gateway-token"},
                                {"TOVRIN_SERVER_MINUTES_LIMIT", "45"}});
    QVERIFY(server.start());
    qputenv("TOVRIN_SERVER", server.url().toEncoded());
    BackendClient client;

    const auto code = TestUtil::await(client.startLogin(QStringLiteral("Kim@Example.com")));
    QVERIFY(code && code->ok());
    QVERIFY(code->value().has_value());
    QCOMPARE(code->value()->size(), 6);

    // A wrong code: the server's own words, and still signed out.
    const QString wrong =
        *code->value() == QLatin1String("111111") ? QStringLiteral("222222") : QStringLiteral("111111");
    const auto refused = TestUtil::await(client.verifyLogin(QStringLiteral("kim@example.com"), wrong));
    QVERIFY(refused && !refused->ok());
    QCOMPARE(refused->error().kind(), BackendError::Kind::Server);
    QCOMPARE(refused->error().errorDescription(), QString("That code isn't right. Check the e-mail and try again."));
    QVERIFY(!client.isSignedIn());

    const auto verified = TestUtil::await(client.verifyLogin(QStringLiteral("kim@example.com"), *code->value()));
    QVERIFY(verified && verified->ok());
    QVERIFY(client.isSignedIn());

    auto account = TestUtil::await(client.account());
    QVERIFY(account && account->ok());
    QCOMPARE(account->value().email, QString("kim@example.com"));
    QCOMPARE(account->value().minutesUsed, 0);
    QCOMPARE(account->value().minutesLimit, 45);

    QVERIFY(TestUtil::await(client.reportUsage(75.5)));
    QVERIFY(TestUtil::await(client.reportUsage(0.6))); // below a second: not sent
    QVERIFY(TestUtil::await(client.reportUsage(50)));
    account = TestUtil::await(client.account());
    QCOMPARE(account->value().minutesUsed, 2); // 125.5 s

    const auto speech = TestUtil::await(client.speechToken());
    QVERIFY(speech && speech->ok());
    QCOMPARE(speech->value().token, QString("gateway-token"));

    const std::optional<QString> token = client.token();
    QVERIFY(token);
    QVERIFY(TestUtil::await(client.signOut()));
    QVERIFY(!client.isSignedIn());
    // The session is gone on the server too: the old token is refused (and the client is told to
    // sign in again).
    qputenv("TOVRIN_TOKEN", token->toUtf8());
    const auto after = TestUtil::await(client.account());
    QVERIFY(after && !after->ok());
    QCOMPARE(after->error().kind(), BackendError::Kind::SignedOut);
    qunsetenv("TOVRIN_TOKEN");
}

namespace {

// A server in development mode whose model is `model`; signs a user in and hands back the token.
QByteArray signedInServer(TovrinServerProcess &server)
{
    if (!server.start())
        return {};
    qputenv("TOVRIN_SERVER", server.url().toEncoded());
    BackendClient client;
    const auto code = TestUtil::await(client.startLogin(QStringLiteral("lee@example.com")));
    if (!code || !code->ok() || !code->value())
        return {};
    const auto verified = TestUtil::await(client.verifyLogin(QStringLiteral("lee@example.com"), *code->value()));
    if (!verified || !verified->ok())
        return {};
    const QByteArray token = client.token().value_or(QString()).toUtf8();
    Keychain::remove();
    return token;
}

} // namespace

void TestEndToEnd::answerTestModePrintsTheStreamedAnswer()
{
    LoopbackHttpServer model;
    model.route("POST", "/v1/chat/completions",
                Script()
                    .head(200, {{"content-type", "text/event-stream"}})
                    .data(delta("I'd bring "))
                    .delay(40)
                    .data(delta("**ten years** of C++."))
                    .delay(40)
                    .data(delta("\n\n- Servers"))
                    .line("data: [DONE]"));
    TovrinServerProcess server(TOVRIN_SERVER_BIN, {},
                               {{"TOVRIN_SERVER_DEV", "1"},
                                {"TOVRIN_SERVER_DB", m_data.filePath("answer.db")},
                                {"TOVRIN_SERVER_LLM_URL", model.url().toString() + "/v1"},
                                {"TOVRIN_SERVER_LLM_MODEL", "test-model"}});
    const QByteArray token = signedInServer(server);
    QVERIFY(!token.isEmpty());

    const Outcome outcome = runClient({"--test-answer", "What would you bring to the team?"},
                                      {{"TOVRIN_SERVER", server.url().toString()}, {"TOVRIN_TOKEN", token}});
    QCOMPARE(outcome.err, QByteArray());
    QCOMPARE(outcome.status, 0);
    const QByteArray answer = "I'd bring **ten years** of C++.\n\n- Servers";
    QVERIFY2(outcome.out.startsWith(answer + "\n\n[first text after "), outcome.out.constData());
    const QJsonArray messages = model.requests("/v1/chat/completions").first().json().value("messages").toArray();
    QCOMPARE(messages.last().toObject().value("content").toString(), QString("What would you bring to the team?"));
    QVERIFY(!messages.first().toObject().value("content").toString().contains("Answer in"));

    // Answers in the interview's language: a Spanish interview's answer is asked for in Spanish,
    // from the client's settings through the server into the model's prompt.
    const Outcome spanish = runClient({"--test-answer", "¿Qué aportarías al equipo?"},
                                      {{"TOVRIN_SERVER", server.url().toString()}, {"TOVRIN_TOKEN", token}},
                                      "[General]\ninterviewLanguage=es\n");
    QCOMPARE(spanish.status, 0);
    const QJsonArray asked = model.requests("/v1/chat/completions").last().json().value("messages").toArray();
    QVERIFY(asked.first().toObject().value("content").toString().endsWith("\n\nAnswer in Spanish."));
}

void TestEndToEnd::answerTestModeShowsTheServersError()
{
    LoopbackHttpServer model;
    model.route("POST", "/v1/chat/completions",
                Script().head(200, {{"content-type", "text/event-stream"}}).data(delta("Half")).delay(30).cut());
    TovrinServerProcess server(TOVRIN_SERVER_BIN, {},
                               {{"TOVRIN_SERVER_DEV", "1"},
                                {"TOVRIN_SERVER_DB", m_data.filePath("error.db")},
                                {"TOVRIN_SERVER_LLM_URL", model.url().toString() + "/v1"},
                                {"TOVRIN_SERVER_LLM_MODEL", "test-model"}});
    const QByteArray token = signedInServer(server);
    QVERIFY(!token.isEmpty());

    const Outcome cut =
        runClient({"--test-answer", "Q?"}, {{"TOVRIN_SERVER", server.url().toString()}, {"TOVRIN_TOKEN", token}});
    QCOMPARE(cut.status, 1);
    QCOMPARE(cut.out, QByteArray("Half"));
    QCOMPARE(cut.err, QByteArray("error: The answer model stopped before it finished. Try again.\n"));

    const Outcome signedOut =
        runClient({"--test-answer", "Q?"}, {{"TOVRIN_SERVER", server.url().toString()}, {"TOVRIN_TOKEN", "forged"}});
    QCOMPARE(signedOut.status, 1);
    QCOMPARE(signedOut.err, QByteArray("error: Please sign in again.\n"));
}

// The static speech mode: the server hands out the gateway's token, and the client's speech test
// mode streams a file to that gateway with it.
void TestEndToEnd::speechTestModeWithStaticTokens()
{
    LoopbackSpeechService speech;
    speech.setToken("gateway-token");
    speech.replyAfterAudio(1, {LoopbackSpeechService::results("How are you?", true, true)});
    TovrinServerProcess server(TOVRIN_SERVER_BIN, {},
                               {{"TOVRIN_SERVER_DEV", "1"},
                                {"TOVRIN_SERVER_DB", m_data.filePath("speech.db")},
                                {"TOVRIN_SERVER_SPEECH_MODE", "static"},
                                {"TOVRIN_SERVER_SPEECH_KEY", "gateway-token"}});
    const QByteArray token = signedInServer(server);
    QVERIFY(!token.isEmpty());

    const QString wav = m_data.filePath("tone.wav");
    QProcess sox;
    sox.start("sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", wav, "synth", "0.5", "sine", "440"});
    QVERIFY(sox.waitForFinished() && sox.exitCode() == 0);

    const Outcome outcome = runClient({"--test-stt", wav}, {{"TOVRIN_SERVER", server.url().toString()},
                                                            {"TOVRIN_TOKEN", token},
                                                            {"TOVRIN_SPEECH_URL", speech.url().toString()}});
    QCOMPARE(outcome.err, QByteArray());
    QCOMPARE(outcome.status, 0);
    QCOMPARE(outcome.out, QByteArray("[connected]\nFINAL: How are you?\n"));
    QCOMPARE(speech.requests().size(), 1);
    QCOMPARE(speech.requests().first().header("authorization"), QByteArray("Bearer gateway-token"));
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "test_end_to_end.moc"
