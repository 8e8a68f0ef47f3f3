// test-serial: the recogniser must keep up with speech played in real time
// test-locks: pulse secrets
#include "app/CompositionRoot.h"
#include "audio/AudioSource.h"
#include "session/AppSettings.h"
#include "session/SessionController.h"
#include "support/HttpProbe.h"
#include "support/LoopbackHttpServer.h"
#include "support/PulseTestDaemon.h"
#include "support/TestUtil.h"
#include "support/TovrinServerProcess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// The whole listening path with nothing in the cloud: the engine with its production wiring
// (the real system-audio capture on a private sound server, the real client), tovrin-server
// recognising speech itself, and a loopback model for the answer. An interviewer's question,
// spoken by espeak-ng into the output the capture listens to, is heard, detected and answered.
class TestLocalSpeechApp : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void spokenQuestionIsHeardAndAnswered();
};

void TestLocalSpeechApp::spokenQuestionIsHeardAndAnswered()
{
    if (!qEnvironmentVariableIsSet("TOVRIN_TEST_ENV"))
        QSKIP("needs the sound server of scripts/test-env.sh");
    PulseTestDaemon daemon;
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    QVERIFY(daemon.loadModule("module-null-sink", {"sink_name=speakers"}) >= 0);
    QVERIFY(daemon.pactl({"set-default-sink", "speakers"}));

    LoopbackHttpServer model;
    const QByteArray piece =
        QJsonDocument(
            QJsonObject{{"choices", QJsonArray{QJsonObject{
                                        {"delta", QJsonObject{{"content", "Tell them early, then cut scope."}}}}}}})
            .toJson(QJsonDocument::Compact);
    model.route("POST", "/v1/chat/completions",
                LoopbackHttpServer::Script()
                    .head(200, {{"content-type", "text/event-stream"}})
                    .data(piece)
                    .line("data: [DONE]"));
    QTemporaryDir dir;
    TovrinServerProcess server(TOVRIN_SERVER_BIN, {},
                               {{"TOVRIN_SERVER_DEV", "1"},
                                {"TOVRIN_SERVER_DB", dir.filePath("tovrin.db")},
                                {"TOVRIN_SERVER_THREADS", "2"},
                                {"TOVRIN_SERVER_LLM_URL", model.url().toString() + "/v1"},
                                {"TOVRIN_SERVER_LLM_MODEL", "test-model"}});
    QVERIFY(server.start());
    const QString base = server.url().toString();
    const auto start = HttpProbe::call("POST", QUrl(base + "/auth/start"), R"({"email":"app@example.com"})");
    const auto verify = HttpProbe::call(
        "POST", QUrl(base + "/auth/verify"),
        QJsonDocument(QJsonObject{{"email", "app@example.com"}, {"code", start.json().value("devCode")}}).toJson());
    const QByteArray session = verify.json().value("token").toString().toUtf8();
    QVERIFY(!session.isEmpty());

    qputenv("TOVRIN_SERVER", base.toUtf8());
    qputenv("TOVRIN_TOKEN", session);
    qunsetenv("TOVRIN_SPEECH_URL"); // the server's grant says where to stream
    TestUtil::isolateSettings();
    AppSettings::shared().setUseMic(false);
    AppSettings::shared().setAutoAnswer(true);

    SessionController controller(CompositionRoot::productionDependencies());
    controller.start();
    QTRY_COMPARE_WITH_TIMEOUT(controller.systemAudio(), SessionController::Health::Ok, 20000);
    QCOMPARE(controller.speechSource(), QStringLiteral("Speech recognised on this computer (basic accuracy)"));

    const QString spoken = dir.filePath("question.wav");
    QProcess espeak;
    espeak.start("espeak-ng", {"-v", "en-us", "-w", spoken, "what would you do if a project was late"});
    QVERIFY(espeak.waitForFinished(30000) && espeak.exitCode() == 0);
    QProcess player;
    player.start("paplay", {"--device=speakers", spoken});
    QVERIFY(player.waitForStarted());

    QTRY_VERIFY_WITH_TIMEOUT(!model.requests("/v1/chat/completions").isEmpty(), 30000);
    const QJsonArray messages = model.requests("/v1/chat/completions").first().json().value("messages").toArray();
    const QString asked = messages.last().toObject().value("content").toString();
    QVERIFY2(asked.contains("would you do", Qt::CaseInsensitive), qPrintable(asked));
    // The basic recogniser may miss a word or two; the question's shape is what matters.
    QVERIFY2(controller.question().contains("would you do", Qt::CaseInsensitive) && controller.question().endsWith('?'),
             qPrintable(controller.question()));
    QTRY_COMPARE_WITH_TIMEOUT(controller.answer(), QStringLiteral("Tell them early, then cut scope."), 10000);
    player.waitForFinished(10000); // false when it has ended already
    controller.stop();
}

QTEST_GUILESS_MAIN(TestLocalSpeechApp)
#include "test_local_speech_app.moc"
