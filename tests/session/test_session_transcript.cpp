#include "support/SessionHarness.h"
#include "support/TestUtil.h"

#include <QSignalSpy>
#include <QTest>

using Health = SessionController::Health;
using Speaker = TranscriptLine::Speaker;
using Service = LoopbackSpeechService;

namespace {

// "i:" and "m:" prefixes name the speaker of a line.
QList<QPair<Speaker, QString>> parseLines(const QStringList &lines)
{
    QList<QPair<Speaker, QString>> parsed;
    for (const QString &line : lines)
        parsed << qMakePair(line.startsWith(QLatin1String("m:")) ? Speaker::Me : Speaker::Interviewer, line.mid(2));
    return parsed;
}

QStringList texts(const QList<TranscriptLine> &lines)
{
    QStringList result;
    for (const TranscriptLine &line : lines)
        result << line.text;
    return result;
}

const QString reconnecting = QStringLiteral("Reconnecting to speech service…");

} // namespace

// From service messages to committed lines, questions and the health the streams report.
class SessionTranscriptTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void assembly_data()
    {
        QTest::addColumn<QByteArrayList>("messages");
        QTest::addColumn<QStringList>("interims"); // every value the interviewer's interim took
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("question"); // empty: no answer requested

        QTest::newRow("an interim replaces the interim before it")
            << QByteArrayList{Service::results("so tell", false, false), Service::results("so tell me", false, false)}
            << QStringList{"so tell", "so tell me"} << QStringList{} << QString();
        QTest::newRow("final, interim, then speech-final final")
            << QByteArrayList{Service::results("Tell me about", true, false), Service::results("a time", false, false),
                              Service::results("a time you failed.", true, true)}
            << QStringList{"Tell me about", "Tell me about a time", "Tell me about a time you failed.", ""}
            << QStringList{"Tell me about a time you failed."} << "Tell me about a time you failed.";
        QTest::newRow("utterance end commits the settled text")
            << QByteArrayList{Service::results("Why did you leave", true, false), Service::utteranceEnd()}
            << QStringList{"Why did you leave", ""} << QStringList{"Why did you leave"} << "Why did you leave";
        QTest::newRow("utterance end with nothing settled only clears the interim")
            << QByteArrayList{Service::results("um so", false, false), Service::utteranceEnd()}
            << QStringList{"um so", ""} << QStringList{} << QString();
        QTest::newRow("an empty final leaves the settled text as it is")
            << QByteArrayList{Service::results("How", true, false), Service::results("", true, false),
                              Service::results("would you scale it", true, true)}
            << QStringList{"How", "How would you scale it", ""} << QStringList{"How would you scale it"}
            << "How would you scale it";
        QTest::newRow("provisional words are dropped at the commit")
            << QByteArrayList{Service::results("Okay", true, false), Service::results("and then", false, false),
                              Service::utteranceEnd()}
            << QStringList{"Okay", "Okay and then", ""} << QStringList{"Okay"} << QString();
        QTest::newRow("messages without an event change nothing")
            << QByteArrayList{Service::speechStarted(), Service::metadata(), Service::results("", false, false)}
            << QStringList{} << QStringList{} << QString();
    }

    void assembly()
    {
        QFETCH(QByteArrayList, messages);
        QFETCH(QStringList, interims);
        QFETCH(QStringList, lines);
        QFETCH(QString, question);

        SessionHarness h([](SessionHarness &h) {
            h.settings.setResume(QStringLiteral("Ten years of C++"));
            h.settings.setJobDescription(QStringLiteral("Backend engineer"));
            h.settings.setExtraInstructions(QStringLiteral("Be brief"));
        });
        QStringList seen;
        QObject::connect(&h.c(), &SessionController::interimInterviewerChanged, &h.c(),
                         [&] { seen << h.c().interimInterviewer(); });
        QVERIFY(h.startConnected());

        for (const QByteArray &message : messages)
            QVERIFY(h.say(message));
        // Messages are handled in order: once this interim shows, all of the above are through.
        QVERIFY(h.say(Service::results(QStringLiteral("zzz"), false, false)));
        QTRY_COMPARE(h.c().interimInterviewer(), QStringLiteral("zzz"));

        QCOMPARE(seen.mid(0, seen.size() - 1), interims);
        QCOMPARE(texts(h.c().lines()), lines);
        QCOMPARE(h.c().question(), question);
        QCOMPARE(h.c().isAnswering(), !question.isEmpty());
        if (question.isEmpty())
            return;
        QTRY_COMPARE(h.answerRequests().size(), 1);
        const QJsonObject body = h.answerRequests().first();
        QCOMPARE(body.value("question").toString(), question);
        QCOMPARE(SessionHarness::transcriptOf(body), (QList<QPair<QString, QString>>{{"interviewer", lines.last()}}));
        QCOMPARE(body.value("resume").toString(), QStringLiteral("Ten years of C++"));
        QCOMPARE(body.value("jobDescription").toString(), QStringLiteral("Backend engineer"));
        QCOMPARE(body.value("extraInstructions").toString(), QStringLiteral("Be brief"));
    }

    void committedLinesAskOnlyForQuestions_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("autoAnswer");
        QTest::addColumn<bool>("asks");

        QTest::newRow("one word") << "Okay." << true << false;
        QTest::newRow("four words with a starter") << "Design a URL shortener" << true << true;
        QTest::newRow("starter as a bare prefix") << "however it went" << true << true;
        QTest::newRow("seven words") << "I see that you worked on payments" << true << true;
        QTest::newRow("six words without a starter") << "I see you worked on payments" << true << false;
        QTest::newRow("question mark") << "Really?" << true << true;
        QTest::newRow("automatic answers off") << "Design a URL shortener" << false << false;
    }

    void committedLinesAskOnlyForQuestions()
    {
        QFETCH(QString, text);
        QFETCH(bool, autoAnswer);
        QFETCH(bool, asks);

        SessionHarness h([&](SessionHarness &h) { h.settings.setAutoAnswer(autoAnswer); });
        QVERIFY(h.startConnected());
        QVERIFY(h.commitLine(Speaker::Interviewer, text));

        // The request starts within the commit.
        QCOMPARE(h.c().isAnswering(), asks);
        QCOMPARE(h.c().question(), asks ? text : QString());
        if (asks)
            QTRY_COMPARE(h.answerRequests().size(), 1);
    }

    void currentQuestion_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("question");

        QTest::newRow("at most four lines") << QStringList{"i:1", "i:2", "i:3", "i:4", "i:5"} << "2 3 4 5";
        QTest::newRow("only the interviewer's last run") << QStringList{"i:A", "m:B", "i:C", "i:D"} << "C D";
    }

    void currentQuestion()
    {
        QFETCH(QStringList, lines);
        QFETCH(QString, question);

        SessionHarness h([](SessionHarness &h) {
            h.settings.setAutoAnswer(false);
            h.settings.setUseMic(true);
        });
        QVERIFY(h.startConnectedWithMic());
        for (const auto &[speaker, text] : parseLines(lines))
            QVERIFY(h.commitLine(speaker, text));

        h.c().answerNow();

        QCOMPARE(h.c().question(), question);
        QTRY_COMPARE(h.answerRequests().size(), 1);
        QCOMPARE(h.answerRequests().first().value("question").toString(), question);
        QCOMPARE(SessionHarness::transcriptOf(h.answerRequests().first()).size(), lines.size());
    }

    void transcriptWindow_data()
    {
        QTest::addColumn<double>("age");
        QTest::addColumn<QStringList>("lines");

        QTest::newRow("600 s old: kept") << 600.0 << QStringList{"old", "new"};
        QTest::newRow("601 s old: dropped") << 601.0 << QStringList{"new"};
    }

    void transcriptWindow()
    {
        QFETCH(double, age);
        QFETCH(QStringList, lines);

        SessionHarness h([](SessionHarness &h) { h.settings.setAutoAnswer(false); });
        QVERIFY(h.startConnected());
        QVERIFY(h.commitLine(Speaker::Interviewer, QStringLiteral("old")));
        h.advance(age);
        // Nothing ages out while nobody speaks.
        QVERIFY(h.say(Service::results(QStringLiteral("zzz"), false, false)));
        QTRY_COMPARE(h.c().interimInterviewer(), QStringLiteral("zzz"));
        QCOMPARE(texts(h.c().lines()), QStringList{"old"});

        QVERIFY(h.commitLine(Speaker::Interviewer, QStringLiteral("new")));
        QCOMPARE(texts(h.c().lines()), lines);
    }

    void reconnectionShowsAndClearsItsNotice_data()
    {
        QTest::addColumn<bool>("user");
        QTest::newRow("interviewer's stream") << false;
        QTest::newRow("user's stream") << true;
    }

    void reconnectionShowsAndClearsItsNotice()
    {
        QFETCH(bool, user);
        SessionHarness h([&](SessionHarness &h) { h.settings.setUseMic(user); });
        QVERIFY(user ? h.startConnectedWithMic() : h.startConnected());
        const int connections = h.speech.acceptedConnections();
        // The newest connection is the user's when the microphone is on.
        const auto health = [&] { return user ? h.c().mic() : h.c().systemAudio(); };
        const Health otherHealth = user ? h.c().systemAudio() : h.c().mic();
        QList<QPair<Health, std::optional<QString>>> seen;
        // Reconnecting happens by itself: information, not a failure.
        bool reconnectingIsInformation = true;
        const auto record = [&] {
            seen << qMakePair(health(), h.c().notice());
            if (h.c().notice() == reconnecting)
                reconnectingIsInformation = reconnectingIsInformation &&
                                            h.c().noticeKind() == SessionController::NoticeKind::Information;
        };
        QObject::connect(&h.c(), user ? &SessionController::micChanged : &SessionController::systemAudioChanged,
                         &h.c(), record);
        QObject::connect(&h.c(), &SessionController::noticeChanged, &h.c(), record);

        h.speech.dropConnection();
        QTRY_COMPARE(h.speech.acceptedConnections(), connections + 1);
        QTRY_COMPARE(seen.size(), 4);
        QCOMPARE(user ? h.c().systemAudio() : h.c().mic(), otherHealth);

        const QList<QPair<Health, std::optional<QString>>> expected{
            {Health::Problem, std::nullopt},
            {Health::Problem, reconnecting},
            {Health::Ok, reconnecting},
            {Health::Ok, std::nullopt},
        };
        QCOMPARE(seen, expected);
        QVERIFY(reconnectingIsInformation);
    }

    void connectedKeepsOtherNotices()
    {
        SessionHarness h([](SessionHarness &h) { h.speech.setHandshakeMode(Service::HandshakeMode::Stall); });
        h.c().start();
        QTRY_VERIFY(h.system->isCapturing());
        QVERIFY(TestUtil::await(h.system->stopByItself(std::nullopt)));
        QTRY_COMPARE(h.c().systemAudio(), Health::Problem);
        const std::optional<QString> stopped = h.c().notice();
        QVERIFY(stopped && stopped->startsWith(QLatin1String("System audio stopped: ")));

        h.speech.releaseStalled();

        QTRY_COMPARE(h.c().systemAudio(), Health::Ok);
        QCOMPARE(h.c().notice(), stopped);
    }

    void eventsAfterStopChangeNothing()
    {
        SessionHarness h;
        QVERIFY(h.startConnected());
        QVERIFY(h.commitLine(Speaker::Interviewer, QStringLiteral("Hello")));

        // Stop on the first event of a burst: the rest may already wait on the main thread.
        QObject::connect(&h.c(), &SessionController::interimInterviewerChanged, &h.c(), [&] {
            if (h.c().isRunning())
                h.c().stop();
        });
        for (const QByteArray &message :
             {Service::results("first", false, false), Service::results("Why did you", true, false),
              Service::results("leave your last job", true, true), Service::results("and", true, false),
              Service::utteranceEnd(), Service::results("more", false, false)})
            QVERIFY(h.say(message));
        QTRY_VERIFY(!h.c().isRunning());
        QSignalSpy lines(&h.c(), &SessionController::linesChanged);
        QSignalSpy interim(&h.c(), &SessionController::interimInterviewerChanged);
        QSignalSpy health(&h.c(), &SessionController::systemAudioChanged);
        QSignalSpy notice(&h.c(), &SessionController::noticeChanged);

        // The stream is gone once the service has its close; then drain what was posted.
        QTRY_COMPARE(h.speech.frames(Service::Frame::Kind::Close).size(), 1);
        QVERIFY(SessionHarness::drainMainThread());

        QCOMPARE(texts(h.c().lines()), QStringList{"Hello"});
        QCOMPARE(h.c().interimInterviewer(), QString());
        QCOMPARE(h.c().systemAudio(), Health::Off);
        QVERIFY(!h.c().hasNotice());
        QCOMPARE(lines.count() + interim.count() + health.count() + notice.count(), 0);
        QVERIFY(!h.c().isAnswering());
    }
};

QTEST_GUILESS_MAIN(SessionTranscriptTest)
#include "test_session_transcript.moc"
