#include "app/CompositionRoot.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackSpeechService.h"
#include "support/TestUtil.h"

#include "session/AppSettings.h"

#include <QTest>

using Health = SessionController::Health;
using Frame = LoopbackSpeechService::Frame;

// The instance the application uses, with its own captures on the test's sound server, its own
// microphone access check and streams on TOVRIN_SPEECH_URL: only the peers are loopback ones.
class SessionProductionTest : public QObject {
    Q_OBJECT

    static int binaryFramesOn(const LoopbackSpeechService &speech, int connection)
    {
        int count = 0;
        for (const Frame &frame : speech.frames(Frame::Kind::Binary))
            count += frame.connection == connection;
        return count;
    }

private Q_SLOTS:
    void sharedInstanceHearsBothSources()
    {
        TestUtil::isolateSettings();
        LoopbackHttpServer http;
        LoopbackSpeechService speech;
        http.routeJson("GET", "/stt-token", 200, R"({"token":"speech-token"})");
        http.routeJson("POST", "/usage", 200, "{}");
        qputenv("TOVRIN_SERVER", http.url().toEncoded());
        qputenv("TOVRIN_TOKEN", "session-token");
        qputenv("TOVRIN_SPEECH_URL", speech.url().toEncoded());
        AppSettings::shared().setUseMic(true);

        SessionController &c = CompositionRoot::installSharedSession();
        QCOMPARE(&SessionController::shared(), &c);
        c.start();

        QTRY_COMPARE_WITH_TIMEOUT(c.systemAudio(), Health::Ok, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(c.mic(), Health::Ok, 15000);
        QVERIFY(!c.hasNotice());
        QCOMPARE(speech.acceptedConnections(), 2);
        // The sound server plays silence into both sources; it reaches both connections.
        QTRY_VERIFY_WITH_TIMEOUT(binaryFramesOn(speech, 1) > 0 && binaryFramesOn(speech, 2) > 0, 15000);

        c.stop();
        QCOMPARE(c.systemAudio(), Health::Off);
        QCOMPARE(c.mic(), Health::Off);
        QTRY_COMPARE(speech.frames(Frame::Kind::Close).size(), 2);
    }
};

QTEST_GUILESS_MAIN(SessionProductionTest)
#include "test_production_wiring.moc"
