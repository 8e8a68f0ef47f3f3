// Listening from a real sound server to the speech peer, through the accidents of a real call: a
// new default output while the interviewer speaks, the sound server restarting, the speech
// connection dropping in mid-sentence.
#include "audio/SoundServer.h"
#include "audio/SystemAudioCapture.h"
#include "support/AudioSignal.h"
#include "support/PulseTestDaemon.h"
#include "support/PulseTonePlayer.h"
#include "support/SessionHarness.h"

#include <QElapsedTimer>
#include <QTest>

using Health = SessionController::Health;
using Mode = LoopbackSpeechService::HandshakeMode;

namespace {

// The system audio the speech peer received so far, as samples.
std::vector<qint16> received(const LoopbackSpeechService &speech)
{
    QByteArray all;
    for (const QByteArray &chunk : speech.binaryFrames())
        all += chunk;
    return AudioSignal::samples(all);
}

// A session capturing the default output of a private sound server with two outputs.
struct Listening {
    PulseTestDaemon daemon;
    std::unique_ptr<SessionHarness> session;

    bool addOutputs()
    {
        return daemon.loadModule("module-null-sink", {"sink_name=speakers"}) >= 0 &&
               daemon.loadModule("module-null-sink", {"sink_name=headset"}) >= 0 && daemon.setDefaultSink("speakers");
    }

    bool start()
    {
        if (!daemon.start() || !addOutputs())
            return false;
        session = std::make_unique<SessionHarness>([](SessionHarness &h) {
            h.makeSystemCapture = [] { return std::make_unique<SystemAudioCapture>(std::make_shared<SoundServer>()); };
        });
        return session->startConnected();
    }

    double toneSecondsReceived(double frequency) const
    {
        return AudioSignal::toneSeconds(received(session->speech), frequency);
    }
};

} // namespace

class TestSessionSound : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        if (!qEnvironmentVariableIsSet("TOVRIN_TEST_ENV"))
            QSKIP("needs the services of scripts/test-env.sh");
    }
    void newDefaultOutputReachesThePeer();
    void soundServerRestartNeedsNoUserAction();
    void speechDropInMidToneKeepsTheTone();
};

// A headset becomes the default while the interviewer speaks into it.
void TestSessionSound::newDefaultOutputReachesThePeer()
{
    Listening l;
    QVERIFY2(l.start(), qPrintable(l.daemon.log()));
    PulseTonePlayer old("speakers", 500, 2);
    QTRY_VERIFY_WITH_TIMEOUT(l.toneSecondsReceived(500) > 0.5, 10000);

    PulseTonePlayer tone("headset", 1300, 20);
    QVERIFY(l.daemon.setDefaultSink("headset"));
    QTRY_VERIFY_WITH_TIMEOUT(l.toneSecondsReceived(1300) > 1.0, 10000);
    QCOMPARE(l.session->c().systemAudio(), Health::Ok);
    QCOMPARE(l.session->c().notice(), std::nullopt);
}

// The server goes away while listening and comes back: audio reaches the peer again, and the
// notice about it goes, with nobody touching anything.
void TestSessionSound::soundServerRestartNeedsNoUserAction()
{
    Listening l;
    QVERIFY2(l.start(), qPrintable(l.daemon.log()));
    {
        PulseTonePlayer before("speakers", 500, 2);
        QTRY_VERIFY_WITH_TIMEOUT(l.toneSecondsReceived(500) > 0.5, 10000);
    }

    l.daemon.kill();
    QTRY_COMPARE_WITH_TIMEOUT(l.session->c().systemAudio(), Health::Connecting, 10000);
    QVERIFY(l.session->c().hasNotice());
    QTest::qWait(1200); // attempts fail meanwhile
    QVERIFY2(l.daemon.start() && l.addOutputs(), qPrintable(l.daemon.log()));
    PulseTonePlayer after("speakers", 900, 20);
    QTRY_VERIFY_WITH_TIMEOUT(l.toneSecondsReceived(900) > 1.0, 15000);
    QCOMPARE(l.session->c().systemAudio(), Health::Ok);
    QCOMPARE(l.session->c().notice(), std::nullopt);
    QVERIFY(l.session->c().isRunning());
}

// The speech peer drops the connection a second into a 4 s tone and takes the next one only
// 1.5 s later: what was captured meanwhile is sent once it does, so nearly all of the tone
// arrives (what was in flight on the dropped socket may be lost).
void TestSessionSound::speechDropInMidToneKeepsTheTone()
{
    Listening l;
    QVERIFY2(l.start(), qPrintable(l.daemon.log()));
    LoopbackSpeechService &speech = l.session->speech;
    // The tone starts when its first audio reaches the peer, and from there the faults follow it.
    constexpr double toneLength = 4.0;
    PulseTonePlayer tone("speakers", 700, toneLength);
    QTRY_VERIFY_WITH_TIMEOUT(l.toneSecondsReceived(700) > 0, 10000);
    QElapsedTimer sinceTone;
    sinceTone.start();
    QTest::qWait(1000);
    const int before = speech.acceptedConnections();
    speech.setHandshakeMode(Mode::Refuse, 503);
    speech.dropConnection();
    QTest::qWait(1500);
    speech.setHandshakeMode(Mode::Accept);
    QTRY_VERIFY_WITH_TIMEOUT(speech.acceptedConnections() > before && speech.openConnections() == 1, 10000);

    // Wait until the tone is over and its last audio had time to arrive.
    QTRY_VERIFY_WITH_TIMEOUT(!tone.isPlaying(), 15000);
    QTest::qWait(1000);
    const double arrived = l.toneSecondsReceived(700);
    qInfo() << "tone arrived:" << arrived << "s of" << toneLength << "s";
    QVERIFY2(arrived >= 0.9 * toneLength, qPrintable(QString::number(arrived)));
    QVERIFY(arrived <= toneLength + 0.2); // nothing sent twice
    QCOMPARE(l.session->c().systemAudio(), Health::Ok);
}

QTEST_GUILESS_MAIN(TestSessionSound)
#include "test_session_sound.moc"
