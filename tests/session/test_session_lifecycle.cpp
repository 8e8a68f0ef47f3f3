#include "backend/Keychain.h"
#include "support/SessionHarness.h"
#include "support/TestUtil.h"

#include <QSignalSpy>
#include <QTest>

using Health = SessionController::Health;
using Speaker = TranscriptLine::Speaker;

namespace {

const QString cantHearNotice = QStringLiteral(
    "Tovrin can't hear your computer's audio. Check that your sound server is running and allows recording its "
    "output, then restart Tovrin.");
const QString micOffNotice = QStringLiteral("Microphone access is off, so Tovrin only hears the interviewer.");

// A usage report the test sends itself: once the server has it, any report the controller made
// before it has arrived too.
constexpr double sentinelSeconds = 7;

} // namespace

// Starting and stopping, the wiring of captures and streams, health, notices and metering.
Q_DECLARE_METATYPE(AudioSourceStatus)

class SessionLifecycleTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A token that no request would carry is no sign-in either.
    void signedOutStartOnlySetsTheNotice_data()
    {
        QTest::addColumn<QByteArray>("environmentToken"); // null: unset
        QTest::addColumn<QString>("storedToken");         // null: none
        QTest::newRow("no token") << QByteArray() << QString();
        QTest::newRow("TOVRIN_TOKEN with a line break") << QByteArray("abc\r\nx-injected: 1") << QString();
        QTest::newRow("stored token with a line break") << QByteArray() << QStringLiteral("abc\ndef");
    }

    void signedOutStartOnlySetsTheNotice()
    {
        QFETCH(QByteArray, environmentToken);
        QFETCH(QString, storedToken);
        SessionHarness h;
        qunsetenv("TOVRIN_TOKEN");
        Keychain::remove();
        if (!environmentToken.isNull())
            qputenv("TOVRIN_TOKEN", environmentToken);
        if (!storedToken.isNull())
            Keychain::save(storedToken);
        QSignalSpy running(&h.c(), &SessionController::isRunningChanged);

        h.c().start();

        QCOMPARE(h.c().notice(), std::optional(QStringLiteral("Sign in to start listening.")));
        QCOMPARE(h.c().noticeKind(), SessionController::NoticeKind::Failure);
        QCOMPARE(h.c().noticeAction(), SessionController::NoticeAction::SignIn);
        QVERIFY(!h.c().isRunning());
        QCOMPARE(running.count(), 0);
        QCOMPARE(h.c().systemAudio(), Health::Off);
        QVERIFY(h.streamsMade.isEmpty());
        QCOMPARE(h.system->startCount(), 0);
        QCOMPARE(h.mic->startCount(), 0);
        qunsetenv("TOVRIN_TOKEN");
        Keychain::remove();
    }

    void startAndStopSequences_data()
    {
        QTest::addColumn<QStringList>("actions");
        QTest::addColumn<bool>("running");
        QTest::addColumn<Health>("systemAudio");
        QTest::addColumn<QStringList>("streams");
        QTest::addColumn<int>("captureStarts");

        const QStringList one{"Interviewer"};
        QTest::newRow("start twice") << QStringList{"start", "start"} << true << Health::Connecting << one << 1;
        QTest::newRow("toggle twice") << QStringList{"toggle", "toggle"} << false << Health::Off << one << 1;
        QTest::newRow("toggle three times makes new streams, same capture")
            << QStringList{"toggle", "toggle", "toggle"} << true << Health::Connecting
            << QStringList{"Interviewer", "Interviewer"} << 2;
        QTest::newRow("stop while stopped") << QStringList{"stop"} << false << Health::Off << QStringList{} << 0;
        QTest::newRow("stop twice") << QStringList{"start", "stop", "stop"} << false << Health::Off << one << 1;
    }

    void startAndStopSequences()
    {
        QFETCH(QStringList, actions);
        QFETCH(bool, running);
        QFETCH(Health, systemAudio);
        QFETCH(QStringList, streams);
        QFETCH(int, captureStarts);

        // Handshakes never finish here, so health stays where start() put it.
        SessionHarness h(
            [](SessionHarness &h) { h.speech.setHandshakeMode(LoopbackSpeechService::HandshakeMode::Stall); });
        for (const QString &action : actions) {
            if (action == QLatin1String("start"))
                h.c().start();
            else if (action == QLatin1String("stop"))
                h.c().stop();
            else
                h.c().toggle();
        }

        QCOMPARE(h.c().isRunning(), running);
        QCOMPARE(h.c().systemAudio(), systemAudio);
        QCOMPARE(h.c().mic(), Health::Off);
        QCOMPARE(h.streamsMade, streams);
        QCOMPARE(h.system->startCount(), captureStarts);
        QVERIFY(!h.c().hasNotice());
        if (!running)
            QTRY_VERIFY(!h.system->isCapturing());
    }

    void microphoneOffMakesNoUserStreamAndAsksNothing()
    {
        SessionHarness h;
        QSignalSpy mic(&h.c(), &SessionController::micChanged);
        QVERIFY(h.startConnected());
        QVERIFY(h.commitLine(Speaker::Interviewer, QStringLiteral("Hello there")));
        h.c().stop();

        QCOMPARE(h.streamsMade, QStringList{"Interviewer"});
        QVERIFY(h.micRequests.isEmpty());
        QCOMPARE(h.mic->startCount(), 0);
        QCOMPARE(mic.count(), 0);
        QCOMPARE(h.speech.acceptedConnections(), 1);
    }

    void microphoneAccess_data()
    {
        QTest::addColumn<bool>("granted");
        QTest::addColumn<bool>("captureFails");
        QTest::addColumn<Health>("mic");
        QTest::addColumn<QString>("notice"); // empty: none
        QTest::addColumn<int>("micStreamsOpened");

        QTest::newRow("granted") << true << false << Health::Ok << QString() << 1;
        QTest::newRow("denied") << false << false << Health::Problem << micOffNotice << 0;
        QTest::newRow("granted, capture fails to start") << true << true << Health::Problem << QString() << 0;
    }

    void microphoneAccess()
    {
        QFETCH(bool, granted);
        QFETCH(bool, captureFails);
        QFETCH(Health, mic);
        QFETCH(QString, notice);
        QFETCH(int, micStreamsOpened);

        SessionHarness h([](SessionHarness &h) { h.settings.setUseMic(true); });
        if (captureFails)
            h.mic->setStartResult(BackendError::server(QStringLiteral("No microphone found.")));
        QVERIFY(h.startConnected());
        QCOMPARE(h.c().mic(), Health::Connecting);
        QCOMPARE(h.streamsMade, (QStringList{"Interviewer", "You"}));
        QTRY_COMPARE(h.micRequests.size(), 1);

        // The platform answers on a thread of its own.
        h.answerMicFromAnotherThread(0, granted);
        QTRY_COMPARE(h.c().mic(), mic);
        QCOMPARE(h.c().notice(), notice.isEmpty() ? std::nullopt : std::optional(notice));
        QCOMPARE(h.mic->startCount(), granted ? 1 : 0);
        QCOMPARE(h.speech.acceptedConnections(), 1 + micStreamsOpened);
        QCOMPARE(h.c().systemAudio(), Health::Ok);

        // Lines keep arriving on the newest connection: the user's when it opened, else the
        // interviewer's. A user's question never asks for an answer.
        const Speaker speaker = micStreamsOpened ? Speaker::Me : Speaker::Interviewer;
        const QString text = micStreamsOpened ? QStringLiteral("Can you hear me?") : QStringLiteral("Okay");
        QVERIFY(h.commitLine(speaker, text));
        QVERIFY(!h.c().isAnswering());
        QCOMPARE(h.c().question(), QString());

        // Stopping leaves the notice for the user to read.
        h.c().stop();
        QCOMPARE(h.c().notice(), notice.isEmpty() ? std::nullopt : std::optional(notice));
    }

    void lateMicrophoneAnswerChangesNothing_data()
    {
        QTest::addColumn<bool>("granted");
        QTest::newRow("granted") << true;
        QTest::newRow("denied") << false;
    }

    void lateMicrophoneAnswerChangesNothing()
    {
        QFETCH(bool, granted);
        SessionHarness h([](SessionHarness &h) { h.settings.setUseMic(true); });
        h.c().start();
        QTRY_COMPARE(h.micRequests.size(), 1);
        h.c().stop();
        QSignalSpy mic(&h.c(), &SessionController::micChanged);
        QSignalSpy notice(&h.c(), &SessionController::noticeChanged);

        h.answerMicFromAnotherThread(0, granted);
        QVERIFY(SessionHarness::drainMainThread());

        QCOMPARE(h.c().mic(), Health::Off);
        QCOMPARE(mic.count(), 0);
        QCOMPARE(notice.count(), 0);
        QCOMPARE(h.mic->startCount(), 0);
    }

    void usageMetering_data()
    {
        QTest::addColumn<bool>("fromMic");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("intervalMs");
        QTest::addColumn<QList<double>>("atTick"); // reports expected before stop
        QTest::addColumn<QList<double>>("all");    // every report, stop included

        QTest::newRow("a minute of audio: one report of 60 at the next tick")
            << false << 1920000 << 200 << QList<double>{60} << QList<double>{60};
        QTest::newRow("half a second: dropped at stop")
            << false << 16000 << 600000 << QList<double>{} << QList<double>{};
        QTest::newRow("fractions kept at stop") << false << 48000 << 600000 << QList<double>{} << QList<double>{1.5};
        QTest::newRow("microphone audio is not metered")
            << true << 1920000 << 600000 << QList<double>{} << QList<double>{};
    }

    void usageMetering()
    {
        QFETCH(bool, fromMic);
        QFETCH(int, bytes);
        QFETCH(int, intervalMs);
        QFETCH(QList<double>, atTick);
        QFETCH(QList<double>, all);

        SessionHarness h([&](SessionHarness &h) {
            h.usageInterval = std::chrono::milliseconds(intervalMs);
            h.settings.setUseMic(fromMic);
            h.micAnswerAtOnce = true;
        });
        QVERIFY(h.startConnected());
        FakeAudioSource *source = fromMic ? h.mic : h.system;
        QTRY_VERIFY(source->isCapturing());

        // One chunk, so that a tick can't fall in the middle of it.
        QVERIFY(TestUtil::await(source->deliver(QByteArray(bytes, '\0'))));
        if (!atTick.isEmpty())
            QTRY_COMPARE(h.usageReports(), atTick);
        h.c().stop();

        QVERIFY(TestUtil::await(h.backend.reportUsage(sentinelSeconds)));
        QCOMPARE(h.usageReports(), all + QList<double>{sentinelSeconds});
    }

    void stopCommitsPendingTextWithoutAnswering()
    {
        SessionHarness h([](SessionHarness &h) { h.settings.setUseMic(true); });
        QVERIFY(h.startConnectedWithMic());
        h.sayAsInterviewer(LoopbackSpeechService::results(QStringLiteral("what about testing"), true, false));
        QTRY_COMPARE(h.c().interimInterviewer(), QStringLiteral("what about testing"));
        QVERIFY(h.say(LoopbackSpeechService::results(QStringLiteral("I think"), false, false)));
        QTRY_COMPARE(h.c().interimMe(), QStringLiteral("I think"));

        h.c().stop();

        // Only settled text becomes a line; the user's provisional words are dropped.
        QCOMPARE(h.c().lines().size(), 1);
        QCOMPARE(h.c().lines().first().speaker, Speaker::Interviewer);
        QCOMPARE(h.c().lines().first().text, QStringLiteral("what about testing"));
        QVERIFY(!h.c().isAnswering());
        QCOMPARE(h.c().question(), QString());
        QCOMPARE(h.c().interimInterviewer(), QString());
        QCOMPARE(h.c().interimMe(), QString());
        QCOMPARE(h.c().systemAudio(), Health::Off);
        QCOMPARE(h.c().mic(), Health::Off);
        QVERIFY(!h.c().isRunning());
        // Both streams said goodbye.
        QTRY_COMPARE(h.speech.frames(LoopbackSpeechService::Frame::Kind::Close).size(), 2);
    }

    void stopLeavesTheAnswerStreaming()
    {
        SessionHarness h([](SessionHarness &h) {
            h.http.route("POST", "/answer",
                         LoopbackHttpServer::Script()
                             .head(200, {{"content-type", "text/event-stream"}})
                             .data(R"({"type":"text","text":"Start"})")
                             .delay(100)
                             .data(R"({"type":"text","text":" to end"})"));
        });
        // Stop the moment the first piece shows, while the rest is still on its way.
        QObject::connect(&h.c(), &SessionController::answerChanged, &h.c(), [&] {
            if (h.c().isRunning() && !h.c().answer().isEmpty())
                h.c().stop();
        });
        QVERIFY(h.startConnected());
        QVERIFY(h.commitLine(Speaker::Interviewer, QStringLiteral("Why Rust?")));
        QTRY_VERIFY(!h.c().isRunning());
        QVERIFY(h.c().isAnswering());

        QTRY_VERIFY(!h.c().isAnswering());
        QCOMPARE(h.c().answer(), QStringLiteral("Start to end"));
        QCOMPARE(h.c().question(), QStringLiteral("Why Rust?"));
        QCOMPARE(h.c().lines().size(), 1);
        QVERIFY(!h.c().hasNotice());
    }

    void systemCaptureStopsByItself_data()
    {
        QTest::addColumn<bool>("hasError");
        QTest::addColumn<bool>("whileRunning");
        QTest::addColumn<QString>("notice"); // empty: none

        QTest::newRow("no error") << false << true
                                  << "System audio stopped: unknown reason. Press Ctrl+Alt+S twice to restart.";
        QTest::newRow("with error")
            << true << true << "System audio stopped: The sound server went away. Press Ctrl+Alt+S twice to restart.";
        QTest::newRow("after stop") << true << false << QString();
    }

    void systemCaptureStopsByItself()
    {
        QFETCH(bool, hasError);
        QFETCH(bool, whileRunning);
        QFETCH(QString, notice);

        SessionHarness h;
        QVERIFY(h.startConnected());
        QTRY_VERIFY(h.system->isCapturing());
        if (!whileRunning)
            h.c().stop();

        const std::optional<BackendError> error =
            hasError ? std::optional(BackendError::server(QStringLiteral("The sound server went away"))) : std::nullopt;
        QVERIFY(TestUtil::await(h.system->stopByItself(error)));
        QVERIFY(SessionHarness::drainMainThread());

        QCOMPARE(h.c().systemAudio(), whileRunning ? Health::Problem : Health::Off);
        QCOMPARE(h.c().notice(), notice.isEmpty() ? std::nullopt : std::optional(notice));
        QCOMPARE(h.c().isRunning(), whileRunning);
        if (notice.isEmpty())
            return;
        // A failure, whose Retry starts listening again.
        QCOMPARE(h.c().noticeKind(), SessionController::NoticeKind::Failure);
        QCOMPARE(h.c().noticeAction(), SessionController::NoticeAction::Restart);
        const int starts = h.system->startCount();
        h.c().performNoticeAction();
        QVERIFY(h.c().isRunning());
        QVERIFY(!h.c().hasNotice());
        QTRY_COMPARE(h.c().systemAudio(), Health::Ok);
        QCOMPARE(h.system->startCount(), starts + 1);
    }

    void microphoneStopsByItself()
    {
        SessionHarness h([](SessionHarness &h) { h.settings.setUseMic(true); });
        QVERIFY(h.startConnected());
        QTRY_COMPARE(h.micRequests.size(), 1);
        h.answerMicFromAnotherThread(0, true);
        QTRY_COMPARE(h.c().mic(), Health::Ok);

        QVERIFY(
            TestUtil::await(h.mic->stopByItself(BackendError::server(QStringLiteral("the audio device went away")))));
        QTRY_COMPARE(h.c().mic(), Health::Problem);
        QVERIFY(SessionHarness::drainMainThread());
        QVERIFY(!h.c().hasNotice());
        QVERIFY(h.c().isRunning());
        QCOMPARE(h.c().systemAudio(), Health::Ok);
    }

    // What the overlay shows while a capture recovers by itself, and that its recovery clears only
    // what it set.
    void captureRecoveryIsShown_data()
    {
        using S = AudioSourceStatus::State;
        QTest::addColumn<bool>("mic");
        QTest::addColumn<AudioSourceStatus>("trouble");
        QTest::addColumn<Health>("health");
        QTest::addColumn<QString>("notice");
        QTest::newRow("call audio, sound server gone")
            << false << AudioSourceStatus{S::Connecting} << Health::Connecting
            << "The sound server went away. Reconnecting to it…";
        QTest::newRow("call audio, no output") << false << AudioSourceStatus{S::NoDevice} << Health::Problem
                                               << "No audio output found to capture audio from. Waiting for one…";
        QTest::newRow("call audio, chosen output missing")
            << false << AudioSourceStatus{S::Flowing, true} << Health::Ok
            << "The chosen output device isn't there, so Tovrin hears the default output until it's back.";
        QTest::newRow("microphone, sound server gone") << true << AudioSourceStatus{S::Connecting} << Health::Connecting
                                                       << "The sound server went away. Reconnecting to it…";
        QTest::newRow("microphone, chosen one missing")
            << true << AudioSourceStatus{S::Flowing, true} << Health::Ok
            << "The chosen microphone isn't there, so Tovrin uses the default input until it's back.";
    }

    void captureRecoveryIsShown()
    {
        QFETCH(bool, mic);
        QFETCH(AudioSourceStatus, trouble);
        QFETCH(Health, health);
        QFETCH(QString, notice);
        SessionHarness h([](SessionHarness &h) { h.settings.setUseMic(true); });
        QVERIFY(h.startConnected());
        QTRY_COMPARE(h.micRequests.size(), 1);
        h.answerMicFromAnotherThread(0, true);
        QTRY_COMPARE(h.c().mic(), Health::Ok);
        FakeAudioSource &source = mic ? *h.mic : *h.system;
        const auto shown = [&] { return mic ? h.c().mic() : h.c().systemAudio(); };

        QVERIFY(TestUtil::await(source.tellStatus(trouble)));
        QTRY_COMPARE(h.c().notice(), std::optional(notice));
        QCOMPARE(shown(), health);
        QVERIFY(TestUtil::await(source.tellStatus({})));
        QTRY_VERIFY(!h.c().hasNotice());
        QCOMPARE(shown(), Health::Ok);

        // Someone else's notice outlives the capture's recovery.
        QVERIFY(TestUtil::await(source.tellStatus(trouble)));
        QTRY_COMPARE(h.c().notice(), std::optional(notice));
        h.c().answerNow();
        QVERIFY(TestUtil::await(source.tellStatus({})));
        QVERIFY(SessionHarness::drainMainThread());
        QVERIFY(h.c().hasNotice());
        QVERIFY(h.c().notice() != std::optional(notice));
        QCOMPARE(h.c().isRunning(), true);
    }

    // The call dot is green only when both the capture and its speech stream are up, whichever
    // comes back first.
    void healthWaitsForCaptureAndStream_data()
    {
        QTest::addColumn<bool>("streamBackFirst");
        QTest::newRow("stream back first") << true;
        QTest::newRow("capture back first") << false;
    }

    void healthWaitsForCaptureAndStream()
    {
        QFETCH(bool, streamBackFirst);
        SessionHarness h;
        QVERIFY(h.startConnected());
        const int connections = h.speech.acceptedConnections();
        QVERIFY(TestUtil::await(h.system->tellStatus({AudioSourceStatus::State::Connecting})));
        QTRY_COMPARE(h.c().systemAudio(), Health::Connecting);
        h.speech.setHandshakeMode(LoopbackSpeechService::HandshakeMode::Refuse, 503);
        h.speech.dropConnection();
        QTRY_COMPARE(h.c().systemAudio(), Health::Problem);

        if (streamBackFirst) {
            h.speech.setHandshakeMode(LoopbackSpeechService::HandshakeMode::Accept);
            QTRY_VERIFY(h.speech.acceptedConnections() > connections);
            QVERIFY(SessionHarness::drainMainThread());
            QTest::qWait(100); // the stream's events come from its own thread
            QVERIFY(h.c().systemAudio() != Health::Ok);
            QVERIFY(TestUtil::await(h.system->tellStatus({})));
        } else {
            QVERIFY(TestUtil::await(h.system->tellStatus({})));
            QVERIFY(SessionHarness::drainMainThread());
            QCOMPARE(h.c().systemAudio(), Health::Problem);
            h.speech.setHandshakeMode(LoopbackSpeechService::HandshakeMode::Accept);
        }
        QTRY_COMPARE(h.c().systemAudio(), Health::Ok);
    }

    void devicesFollowTheSettings()
    {
        SessionHarness h([](SessionHarness &h) {
            h.settings.setCallAudioDevice("headset");
            h.settings.setMicrophoneDevice({});
        });
        QCOMPARE(h.system->chosenDevice(), QString("headset"));
        QCOMPARE(h.mic->chosenDevice(), QString());
        h.settings.setMicrophoneDevice("usb-mic");
        h.settings.setCallAudioDevice({});
        QCOMPARE(h.mic->chosenDevice(), QString("usb-mic"));
        QCOMPARE(h.system->chosenDevice(), QString());
    }

    void systemCaptureFailingToStart()
    {
        // The stream never connects here, so nothing else moves the health.
        SessionHarness h(
            [](SessionHarness &h) { h.speech.setHandshakeMode(LoopbackSpeechService::HandshakeMode::Stall); });
        h.system->setStartResult(BackendError::server(QStringLiteral("No audio output found to capture audio from.")));

        h.c().start();

        QTRY_COMPARE(h.c().systemAudio(), Health::Problem);
        QCOMPARE(h.c().notice(), std::optional(cantHearNotice));
        QVERIFY(h.c().isRunning());

        // A later successful start clears the notice.
        h.c().stop();
        h.system->setStartResult({});
        h.c().start();
        QVERIFY(!h.c().hasNotice());
        QCOMPARE(h.c().systemAudio(), Health::Connecting);
        QTRY_VERIFY(h.system->isCapturing());
    }
};

QTEST_GUILESS_MAIN(SessionLifecycleTest)
#include "test_session_lifecycle.moc"
