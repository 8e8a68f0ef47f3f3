#include "backend/Keychain.h"
#include "support/SessionHarness.h"

#include <QSignalSpy>
#include <QTest>

using Script = LoopbackHttpServer::Script;
using Speaker = TranscriptLine::Speaker;
using Service = LoopbackSpeechService;
using Kind = SessionController::NoticeKind;
using Action = SessionController::NoticeAction;

Q_DECLARE_METATYPE(LoopbackHttpServer::Script)

namespace {

Script eventStream()
{
    return Script().head(200, {{"content-type", "text/event-stream"}});
}

QByteArray text(const char *piece)
{
    return QByteArray(R"({"type":"text","text":")") + piece + R"("})";
}

const QString startListeningFirst = QStringLiteral("Start listening first (Ctrl+Alt+S).");

} // namespace

// Asking, streaming, cancelling and failing answers, against the real client and a loopback server.
class SessionAnswersTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void outcomes_data()
    {
        QTest::addColumn<Script>("script");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("notice"); // empty: none
        QTest::addColumn<bool>("incomplete");
        // A failure says so, with the way to put it right where there is one.
        QTest::addColumn<Action>("action");

        QTest::newRow("pieces, then the end")
            << eventStream().data(text("Hel")).data(text("lo")).data(text("")).line("data: [DONE]") << true << "Hello"
            << QString() << false << Action::None;
        QTest::newRow("failure after two pieces")
            << eventStream().data(text("Hel")).data(text("lo")).data(R"({"type":"error","message":"Boom"})") << true
            << "Hello"
            << "Boom" << true << Action::None;
        QTest::newRow("error event without a message")
            << eventStream().data(text("Hi")).data(R"({"type":"error"})") << true << "Hi"
            << "Something went wrong." << true << Action::None;
        QTest::newRow("connection lost after a piece")
            << eventStream().data(text("Hel")).delay(30).cut() << true << "Hel"
            << "The answer was cut off. Press Ctrl+Alt+Return to ask again." << true << Action::AskAgain;
        QTest::newRow("error status before any piece")
            << Script::json(402, QByteArray("{\"error\":\"You have used this month's minutes.\"}")) << true << QString()
            << "You have used this month's minutes." << false << Action::None;
        QTest::newRow("refused early, the server's words")
            << Script().head(413).body(R"({"error":"The request is too large."})").delay(30).cut() << true << QString()
            << "The request is too large." << false << Action::None;
        QTest::newRow("signed out") << eventStream().data(text("never")) << false << QString()
                                    << "Please sign in again." << false << Action::SignIn;
    }

    void outcomes()
    {
        QFETCH(Script, script);
        QFETCH(bool, signedIn);
        QFETCH(QString, answer);
        QFETCH(QString, notice);
        QFETCH(bool, incomplete);
        QFETCH(Action, action);

        SessionHarness h([&](SessionHarness &h) { h.http.route("POST", "/answer", script); });
        if (!signedIn) {
            qunsetenv("TOVRIN_TOKEN");
            Keychain::remove();
        }
        QSignalSpy answering(&h.c(), &SessionController::isAnsweringChanged);

        // Not listening: an answer can be asked for all the same.
        h.c().ask(QStringLiteral("What is a monad?"));

        QTRY_VERIFY(!h.c().isAnswering());
        QCOMPARE(answering.count(), 2);
        QCOMPARE(h.c().question(), QStringLiteral("What is a monad?"));
        QCOMPARE(h.c().answer(), answer);
        QCOMPARE(h.c().notice(), notice.isEmpty() ? std::nullopt : std::optional(notice));
        QCOMPARE(h.c().answerIncomplete(), incomplete);
        QCOMPARE(h.c().noticeKind(), notice.isEmpty() ? Kind::Information : Kind::Failure);
        QCOMPARE(h.c().noticeAction(), action);
        QCOMPARE(h.answerRequests().size(), signedIn ? 1 : 0);
    }

    // A failed answer's notice stays while the next is asked, and goes once one succeeds.
    void failureNoticeLastsUntilASuccess()
    {
        SessionHarness h([&](SessionHarness &h) {
            h.http.route("POST", "/answer", eventStream().data(text("Par")).delay(30).cut());
            h.http.route("POST", "/answer", eventStream().data(text("Whole")).data(text("")).line("data: [DONE]"));
        });
        h.c().ask(QStringLiteral("First?"));
        QTRY_VERIFY(h.c().answerIncomplete());
        const auto cutOff = h.c().notice();
        QVERIFY(cutOff);

        h.c().ask(QStringLiteral("Second?"));
        QVERIFY(!h.c().answerIncomplete());
        QCOMPARE(h.c().notice(), cutOff);
        QTRY_VERIFY(!h.c().isAnswering());
        QCOMPARE(h.c().answer(), QStringLiteral("Whole"));
        QVERIFY(!h.c().hasNotice());
    }

    void newerAskCancelsTheOlder()
    {
        SessionHarness h([](SessionHarness &h) {
            h.http.route(
                "POST", "/answer",
                eventStream().data(text("old 1")).delay(150).data(text(" old 2")).delay(150).data(text(" old 3")));
            h.http.route("POST", "/answer", eventStream().data(text("new 1")).delay(600).data(text(" new 2")));
        });
        QStringList answers;
        QObject::connect(&h.c(), &SessionController::answerChanged, &h.c(), [&] { answers << h.c().answer(); });
        QSignalSpy answering(&h.c(), &SessionController::isAnsweringChanged);

        h.c().ask(QStringLiteral("First?"));
        QTRY_COMPARE(h.c().answer(), QStringLiteral("old 1"));
        answers.clear();
        h.c().ask(QStringLiteral("Second?"));

        QCOMPARE(h.c().answer(), QString());
        QTRY_VERIFY(!h.c().isAnswering());
        QCOMPARE(answers, (QStringList{"", "new 1", "new 1 new 2"}));
        QCOMPARE(h.c().question(), QStringLiteral("Second?"));
        // true at the first ask, false at the end of the second, nothing in between.
        QCOMPARE(answering.count(), 2);
        // The first transfer was given up while the server still had pieces to send.
        QTRY_COMPARE(h.http.clientCloses(), 1);
    }

    void clearWhileStreaming()
    {
        SessionHarness h([](SessionHarness &h) {
            h.http.route("POST", "/answer",
                         eventStream()
                             .data(text("part"))
                             .delay(200)
                             .data(text(" more"))
                             .delay(200)
                             .data(R"({"type":"error","message":"late"})"));
        });
        h.c().ask(QStringLiteral("Why?"));
        QTRY_COMPARE(h.c().answer(), QStringLiteral("part"));

        h.c().clear();

        const auto emptied = [&] {
            return h.c().question().isEmpty() && h.c().answer().isEmpty() && !h.c().hasNotice() && !h.c().isAnswering();
        };
        QVERIFY(emptied());
        QSignalSpy answer(&h.c(), &SessionController::answerChanged);
        QSignalSpy notice(&h.c(), &SessionController::noticeChanged);
        // Once the server sees the client give up, nothing more can come.
        QTRY_COMPARE(h.http.clientCloses(), 1);
        QVERIFY(SessionHarness::drainMainThread());
        QVERIFY(emptied());
        QCOMPARE(answer.count() + notice.count(), 0);
    }

    // One entry per question asked: one that a newer request cancelled gives way to it; one that
    // failed or was cleared stays as far as its answer came.
    void historyKeepsOneEntryPerQuestion()
    {
        SessionHarness h([](SessionHarness &h) {
            h.http.route("POST", "/answer", eventStream().data(text("One")).line("data: [DONE]"));
            h.http.route("POST", "/answer", eventStream().data(text("Two")).delay(3000).data(text(" never")));
            h.http.route("POST", "/answer", eventStream().data(text("Thr")).delay(30).cut());
            h.http.route("POST", "/answer", eventStream().data(text("Four")).delay(3000).data(text(" never")));
            h.http.route("POST", "/answer", eventStream().hang());
        });
        SessionController &c = h.c();
        QSignalSpy history(&c, &SessionController::historyChanged);
        QCOMPARE(c.currentEntry(), -1);

        c.ask(QStringLiteral("First?"));
        QCOMPARE(c.currentEntry(), 0);
        QTRY_VERIFY(!c.isAnswering());
        h.advance(5);
        c.ask(QStringLiteral("Second?"));
        QTRY_COMPARE(c.answer(), QStringLiteral("Two"));
        h.advance(5);
        c.ask(QStringLiteral("Third?"));
        QCOMPARE(c.currentEntry(), 1);
        QTRY_VERIFY(!c.isAnswering());
        h.advance(5);
        c.ask(QStringLiteral("Fourth?"));
        QTRY_COMPARE(c.answer(), QStringLiteral("Four"));
        c.clear();
        QCOMPARE(c.currentEntry(), -1);
        h.advance(5);
        c.ask(QStringLiteral("Fifth?"));
        QCOMPARE(c.currentEntry(), 3);
        QTRY_COMPARE(h.answerRequests().size(), 5);

        const QDateTime start = QDateTime(QDate(2025, 3, 1), QTime(9, 0), Qt::UTC);
        using Answer = InterviewRecord::Answer;
        const QList<Answer> expected{
            {"First?", "One", start, true, false},
            {"Third?", "Thr", start.addSecs(10), true, true},
            {"Fourth?", "Four", start.addSecs(15), true, true},
            {"Fifth?", "", start.addSecs(20), false, false},
        };
        QCOMPARE(c.record().answers().size(), expected.size());
        for (qsizetype i = 0; i < expected.size(); ++i) {
            const Answer &got = c.record().answers().at(i);
            QCOMPARE(got.question, expected[i].question);
            QCOMPARE(got.answer, expected[i].answer);
            QCOMPARE(got.askedAt, expected[i].askedAt);
            QCOMPARE(got.finished, expected[i].finished);
            QCOMPARE(got.incomplete, expected[i].incomplete);
        }
        // Told at every begin, end and clear; never for a piece.
        QCOMPARE(history.count(), 8);
    }

    // Answering the words still being said, then the committed question asked automatically:
    // the explicit request was cancelled unfinished, so one entry stands for the question.
    void explicitAnswerGivesWayToTheCommittedQuestion()
    {
        SessionHarness h([](SessionHarness &h) {
            h.http.route("POST", "/answer", eventStream().data(text("Early")).delay(3000).data(text(" never")));
            h.http.route("POST", "/answer", eventStream().data(text("Settled")).line("data: [DONE]"));
        });
        QVERIFY(h.startConnected());
        h.say(Service::results("What is a heap", false, false));
        QTRY_COMPARE(h.c().interimInterviewer(), QStringLiteral("What is a heap"));
        h.c().answerNow();
        QTRY_COMPARE(h.c().answer(), QStringLiteral("Early"));

        h.advance(2);
        QVERIFY(h.commitLine(Speaker::Interviewer, QStringLiteral("What is a heap in memory?")));
        QTRY_COMPARE(h.c().answer(), QStringLiteral("Settled"));
        QTRY_VERIFY(!h.c().isAnswering());

        QCOMPARE(h.c().record().answers().size(), 1);
        const InterviewRecord::Answer &entry = h.c().record().answers().first();
        QCOMPARE(entry.question, QStringLiteral("What is a heap in memory?"));
        QCOMPARE(entry.answer, QStringLiteral("Settled"));
        QVERIFY(entry.finished && !entry.incomplete);
        // The transcript is kept for the notes, with the time of the commit.
        QCOMPARE(h.c().record().transcript().size(), 1);
        QCOMPARE(h.c().record().transcript().first().text, QStringLiteral("What is a heap in memory?"));
        QCOMPARE(h.c().record().transcript().first().at, h.now);
        QCOMPARE(h.c().currentEntry(), 0);
    }

    void orderOfChanges()
    {
        SessionHarness h([](SessionHarness &h) {
            h.http.route("POST", "/answer", eventStream().data(text("Old")));
            h.http.route("POST", "/answer", eventStream().data(text("New")).hang());
        });
        QStringList changes;
        SessionController &c = h.c();
        QObject::connect(&c, &SessionController::questionChanged, &c, [&] { changes << "question"; });
        QObject::connect(&c, &SessionController::answerChanged, &c, [&] { changes << "answer"; });
        QObject::connect(&c, &SessionController::isAnsweringChanged, &c, [&] { changes << "isAnswering"; });
        QObject::connect(&c, &SessionController::noticeChanged, &c, [&] { changes << "notice"; });

        c.ask(QStringLiteral("A"));
        QTRY_VERIFY(!c.isAnswering());
        QCOMPARE(c.answer(), QStringLiteral("Old"));
        c.answerNow(); // nothing heard and not listening
        QCOMPARE(c.notice(), std::optional(startListeningFirst));

        changes.clear();
        c.ask(QStringLiteral("B"));
        QCOMPARE(changes, (QStringList{"question", "answer", "isAnswering", "notice"}));
        QTRY_COMPARE(c.answer(), QStringLiteral("New"));

        changes.clear();
        c.clear();
        QCOMPARE(changes, (QStringList{"isAnswering", "question", "answer"}));
        QCOMPARE(h.answerRequests().size(), 2);
        QCOMPARE(h.answerRequests().last().value("question").toString(), QStringLiteral("B"));
    }

    void answerNow_data()
    {
        QTest::addColumn<QStringList>("lines"); // "i:" interviewer, "m:" user
        QTest::addColumn<QString>("interim");
        QTest::addColumn<bool>("listening");
        QTest::addColumn<QString>("question"); // empty: no request
        QTest::addColumn<QString>("notice");   // empty: none

        QTest::newRow("nothing heard while listening")
            << QStringList{} << QString() << true << QString() << "Waiting for the interviewer to say something.";
        QTest::newRow("not listening") << QStringList{} << QString() << false << QString() << startListeningFirst;
        QTest::newRow("the last lines and the words still being said")
            << QStringList{"i:What is", "i:a heap"} << "in memory" << true << "What is a heap in memory" << QString();
        QTest::newRow("only words still being said")
            << QStringList{} << "So tell me" << true << "So tell me" << QString();
        QTest::newRow("the user spoke last")
            << QStringList{"i:Tell me about Rust", "m:Sure"} << QString() << true << "Tell me about Rust" << QString();
        QTest::newRow("lines stay after stopping")
            << QStringList{"i:Why Rust"} << QString() << false << "Why Rust" << QString();
        QTest::newRow("only the user spoke") << QStringList{"m:Hello"} << QString() << true << QString()
                                             << "Waiting for the interviewer to say something.";
    }

    void answerNow()
    {
        QFETCH(QStringList, lines);
        QFETCH(QString, interim);
        QFETCH(bool, listening);
        QFETCH(QString, question);
        QFETCH(QString, notice);

        SessionHarness h([](SessionHarness &h) {
            h.settings.setAutoAnswer(false);
            h.settings.setUseMic(true);
        });
        QVERIFY(h.startConnectedWithMic());
        for (const QString &line : lines) {
            const Speaker speaker = line.startsWith(QLatin1String("m:")) ? Speaker::Me : Speaker::Interviewer;
            QVERIFY(h.commitLine(speaker, line.mid(2)));
        }
        if (!interim.isEmpty()) {
            h.sayAsInterviewer(Service::results(interim, false, false));
            QTRY_COMPARE(h.c().interimInterviewer(), interim);
        }
        if (!listening)
            h.c().stop();
        const QList<TranscriptLine> linesBefore = h.c().lines();

        h.c().answerNow();

        QCOMPARE(h.c().question(), question);
        QCOMPARE(h.c().isAnswering(), !question.isEmpty());
        QCOMPARE(h.c().notice(), notice.isEmpty() ? std::nullopt : std::optional(notice));
        // Nothing is committed by answering now.
        QCOMPARE(h.c().lines(), linesBefore);
        QCOMPARE(h.c().interimInterviewer(), listening ? interim : QString());
        if (question.isEmpty())
            return;
        QTRY_COMPARE(h.answerRequests().size(), 1);
        QCOMPARE(h.answerRequests().first().value("question").toString(), question);
    }
};

QTEST_GUILESS_MAIN(SessionAnswersTest)
#include "test_session_answers.moc"
