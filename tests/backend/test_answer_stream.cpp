#include "backend/BackendClient.h"
#include "backend/Keychain.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestUtil.h"

#include <QJsonArray>
#include <QMutex>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>
#include <QThread>

#include <atomic>

using Script = LoopbackHttpServer::Script;
using Kind = BackendError::Kind;

Q_DECLARE_METATYPE(Script)
Q_DECLARE_METATYPE(BackendError::Kind)

namespace {

// Everything one stream delivered, collected through a context object of our own so nothing
// reaches us once the stream is gone.
struct Collected {
    QStringList pieces;
    int finished = 0;
    QList<BackendError> failures;
    bool ended() const { return finished + failures.size() > 0; }
};

void collect(AnswerStream *stream, Collected &into, QObject *context)
{
    QObject::connect(stream, &AnswerStream::piece, context, [&into](const QString &text) { into.pieces << text; });
    QObject::connect(stream, &AnswerStream::finished, context, [&into] { ++into.finished; });
    QObject::connect(stream, &AnswerStream::failed, context, [&into](const BackendError &e) { into.failures << e; });
}

BackendClient::AnswerRequest sampleRequest()
{
    return {QStringLiteral("How do you test?"),
            {TranscriptLine(TranscriptLine::Speaker::Interviewer, QStringLiteral("Tell me about tests.")),
             TranscriptLine(TranscriptLine::Speaker::Me, QStringLiteral("Sure."))},
            QStringLiteral("Ten years of C++."),
            QString(),
            QStringLiteral("Be brief."),
            QString()};
}

QByteArray textEvent(const char *type, const char *text)
{
    return QByteArray(R"({"type":")") + type + R"(","text":")" + text + R"("})";
}

} // namespace

class AnswerStreamTest : public QObject {
    Q_OBJECT

    LoopbackHttpServer server;
    BackendClient client;

    // Runs one answer against `script` until it ends.
    Collected run(const Script &script) { return run(script, client); }

    Collected run(const Script &script, BackendClient &client)
    {
        server.route("POST", "/answer", script);
        QObject context;
        Collected got;
        std::unique_ptr<AnswerStream> stream = client.answer(sampleRequest());
        collect(stream.get(), got, &context);
        [&] { QTRY_VERIFY_WITH_TIMEOUT(got.ended(), 15000); }();
        return got;
    }

private Q_SLOTS:
    void init()
    {
        qputenv("TOVRIN_SERVER", server.url().toEncoded());
        qputenv("TOVRIN_TOKEN", "tok");
        server.clearRoutes();
    }

    void cleanupTestCase() { Keychain::remove(); }

    void postsTheRequestAndYieldsPiecesInOrder()
    {
        const Collected got = run(Script()
                                      .head(200, {{"content-type", "text/event-stream"}})
                                      .data(textEvent("text", "Hello"))
                                      .data(textEvent("text", ", "))
                                      .delay(20)
                                      .data(textEvent("text", "world")));
        QCOMPARE(got.pieces, QStringList({"Hello", ", ", "world"}));
        QCOMPARE(got.finished, 1);
        QVERIFY(got.failures.isEmpty());

        const auto request = server.requests("/answer").last();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.header("authorization"), QByteArray("Bearer tok"));
        QCOMPARE(request.header("content-type"), QByteArray("application/json"));
        QVERIFY(request.header("user-agent").startsWith("Tovrin/"));
        const QJsonObject body = request.json();
        QCOMPARE(body.keys(), QStringList({"extraInstructions", "jobDescription", "question", "resume", "transcript"}));
        QCOMPARE(body.value("question").toString(), QStringLiteral("How do you test?"));
        QCOMPARE(body.value("resume").toString(), QStringLiteral("Ten years of C++."));
        QCOMPARE(body.value("jobDescription").toString(), QString());
        QCOMPARE(body.value("extraInstructions").toString(), QStringLiteral("Be brief."));
        QCOMPARE(body.value("transcript").toArray(),
                 QJsonArray({QJsonObject{{"speaker", "interviewer"}, {"text", "Tell me about tests."}},
                             QJsonObject{{"speaker", "me"}, {"text", "Sure."}}}));
    }

    void redirectsAreFollowed()
    {
        server.route("POST", "/answer-moved", Script().head(200).data(textEvent("text", "moved")));
        const Collected got =
            run(Script().head(307, {{"location", "/answer-moved"}}, LoopbackHttpServer::Framing::Length));
        QCOMPARE(got.pieces, QStringList({"moved"}));
        QCOMPARE(got.finished, 1);
        QCOMPARE(server.requests("/answer-moved").last().json().value("question").toString(),
                 QStringLiteral("How do you test?"));
    }

    void emptyFieldsAndTheOptionalLanguage()
    {
        BackendClient::AnswerRequest request{QStringLiteral("q"), {}, {}, {}, {}, {}};
        const QJsonObject json = request.toJson();
        QCOMPARE(json.size(), 5); // no language named: no "language" member at all
        QVERIFY(json.value("transcript").isArray());
        QVERIFY(json.value("transcript").toArray().isEmpty());
        QCOMPARE(json.value("resume"), QJsonValue(QString()));
        request.language = QStringLiteral("es");
        QCOMPARE(request.toJson().value("language"), QJsonValue(QStringLiteral("es")));
    }

    // Every kind of line the stream may carry, with all three line endings and a CR LF whose
    // halves arrive in separate reads: only valid "data: " events of type "text" give pieces.
    void readsOnlyTextEventsWhateverTheLineEndings()
    {
        const Collected got = run(Script()
                                      .head(200, {{"content-type", "text/event-stream"}})
                                      .line(": comment", "\r\n")
                                      .line("event: message")
                                      .line("id: 1", "\r")
                                      .line("retry: 100", "\r\n")
                                      .data(textEvent("text", "one"), "\r")
                                      .data(textEvent("text", "two"), "\r\n")
                                      .line("")
                                      .line("data:" + textEvent("text", "nospace"))
                                      .data("[DONE]")
                                      .data(R"({"type":"usage","tokens":12})")
                                      .data(R"({"type":"text"})")
                                      .data(R"({"type":"text","text":7})")
                                      .body(QByteArray("data: {\"type\":\"text\",\"text\":\"\xff\"}\n"))
                                      .body(QByteArray("\x00\x9f garbage \x01\n", 13))
                                      .body("data: " + textEvent("text", "three") + "\r")
                                      .delay(60)
                                      .body("\ndata: " + textEvent("text", "four"))
                                      .delay(20)
                                      .body("\n")
                                      .data(textEvent("text", "five"), ""));
        QCOMPARE(got.pieces, QStringList({"one", "two", "", QStringLiteral("\ufffd"), "three", "four", "five"}));
        QCOMPARE(got.finished, 1);
        QVERIFY(got.failures.isEmpty());
    }

    void errorEventEndsTheStreamAndReadingStops_data()
    {
        QTest::addColumn<QByteArray>("error");
        QTest::addColumn<QString>("description");
        QTest::newRow("with message") << QByteArray(R"({"type":"error","message":"Monthly limit reached."})")
                                      << QStringLiteral("Monthly limit reached.");
        QTest::newRow("without message") << QByteArray(R"({"type":"error"})")
                                         << QStringLiteral("Something went wrong.");
    }

    void errorEventEndsTheStreamAndReadingStops()
    {
        QFETCH(QByteArray, error);
        QFETCH(QString, description);
        const int closesBefore = server.clientCloses();
        const Collected got = run(Script()
                                      .head(200)
                                      .data(textEvent("text", "partial"))
                                      .body("data: " + error + "\ndata: " + textEvent("text", "same read") + "\n")
                                      .delay(50)
                                      .data(textEvent("text", "later"))
                                      .hang());
        QCOMPARE(got.pieces, QStringList({"partial"}));
        QCOMPARE(got.finished, 0);
        QCOMPARE(got.failures, QList<BackendError>({BackendError::server(description)}));
        QTRY_COMPARE(server.clientCloses(), closesBefore + 1); // the transfer was given up
    }

    void failuresBeforeAnyPiece_data()
    {
        QTest::addColumn<Script>("script");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("description");
        QTest::newRow("402 with error body") << Script::json(402, R"({"error":"Your trial has ended."})")
                                             << Kind::Server << QStringLiteral("Your trial has ended.");
        QTest::newRow("500 with HTML") << Script().head(500).body("<html>").delay(20).body("</html>") << Kind::Server
                                       << QStringLiteral("Tovrin's server returned an error (500).");
        QTest::newRow("502 body cut") << Script().head(502).body(R"({"error":)").cut() << Kind::Server
                                      << QStringLiteral("Tovrin's server returned an error (502).");
        QTest::newRow("redirect without location")
            << Script::json(302, "{}") << Kind::Server << QStringLiteral("Tovrin's server returned an error (302).");
        QTest::newRow("not HTTP") << Script().raw("220 smtp.example ESMTP\r\n").delay(30).cut() << Kind::Network
                                  << QStringLiteral("No response from Tovrin.");
    }

    void failuresBeforeAnyPiece()
    {
        QFETCH(Script, script);
        QFETCH(Kind, kind);
        QFETCH(QString, description);
        const Collected got = run(script);
        QVERIFY(got.pieces.isEmpty());
        QCOMPARE(got.finished, 0);
        QCOMPARE(got.failures.size(), 1);
        QCOMPARE(got.failures[0].kind(), kind);
        QCOMPARE(got.failures[0].errorDescription(), description);
    }

    // An answer is generated once per question, whatever the peer does after reading it.
    void answerIsPostedAtMostOnce_data()
    {
        QTest::addColumn<Script>("script");
        QTest::newRow("closed without a word") << Script().cut();
        QTest::newRow("closed after a pause") << Script().delay(50).cut();
        QTest::newRow("not HTTP") << Script().raw("220 smtp.example ESMTP\r\n").delay(30).cut();
        QTest::newRow("not HTTP, closed at once") << Script().raw("220 smtp.example ESMTP\r\n").cut();
    }

    void answerIsPostedAtMostOnce()
    {
        QFETCH(Script, script);
        const qsizetype before = server.requests("/answer").size();
        // A client of its own: Qt's connections remember earlier failures and stop retrying.
        BackendClient fresh;
        const Collected got = run(script, fresh);
        QCOMPARE(got.failures,
                 QList<BackendError>({BackendError::network(QStringLiteral("No response from Tovrin."))}));
        QTest::qWait(300);
        QCOMPARE(server.requests("/answer").size(), before + 1);
    }

    // A body ended by closing the connection, all of it sent at once: Qt may see the close before
    // it reads the answer and want to send the request again; the answer it has is the answer.
    void closeDelimitedBurstIsOneWholeAnswer()
    {
        LoopbackHttpServer own(LoopbackHttpServer::Threading::OwnThread);
        qputenv("TOVRIN_SERVER", own.url().toEncoded());
        LoopbackHttpServer::Script script;
        script.head(200, {{"content-type", "text/event-stream"}}, LoopbackHttpServer::Framing::Close);
        QStringList expected;
        for (int i = 0; i < 2000; ++i) {
            script.data(textEvent("text", QByteArray::number(i).constData()));
            expected << QString::number(i);
        }
        own.route("POST", "/answer", script);
        for (int attempt = 0; attempt < 5; ++attempt) {
            BackendClient fresh;
            QObject context;
            Collected got;
            std::unique_ptr<AnswerStream> stream = fresh.answer(sampleRequest());
            collect(stream.get(), got, &context);
            QTRY_VERIFY_WITH_TIMEOUT(got.ended(), 15000);
            QCOMPARE(got.failures, QList<BackendError>());
            QCOMPARE(got.pieces, expected);
            QCOMPARE(own.requests().size(), attempt + 1);
        }
    }

    // Whatever the peer sends, what the client holds stays bounded: a line without a break fails
    // the stream at the line limit, and only the start of an error body is kept.
    void readsAreBounded_data()
    {
        QTest::addColumn<Script>("script");
        QTest::addColumn<QStringList>("pieces");
        QTest::addColumn<QString>("failure");
        const QByteArray mb(1024 * 1024, 'x');
        QTest::newRow("line of 1 MB and a byte")
            << Script().head(200).data(textEvent("text", "first")).body("data: " + mb).body(mb).hang()
            << QStringList{"first"}
            << QStringLiteral("Tovrin's server sent an answer that could not be read (/answer: a line is longer "
                              "than 1 MB).");
        QTest::newRow("line of 1 MB") << Script().head(200).data(textEvent("text", QByteArray(1024 * 1024 - 40, 'y')))
                                      << QStringList{QString(1024 * 1024 - 40, u'y')} << QString();
        QTest::newRow("error body past 64 KB")
            << Script().head(500).body(R"({"error":"Kept.","pad":")" + QByteArray(64 * 1024, 'p') + R"("})")
            << QStringList{} << QStringLiteral("Tovrin's server returned an error (500).");
        QTest::newRow("error body within 64 KB")
            << Script().head(500).body(R"({"error":"Kept.","pad":")" + QByteArray(60 * 1024, 'p') + R"("})")
            << QStringList{} << QStringLiteral("Kept.");
    }

    void readsAreBounded()
    {
        QFETCH(Script, script);
        QFETCH(QStringList, pieces);
        QFETCH(QString, failure);
        const Collected got = run(script);
        QCOMPARE(got.pieces, pieces);
        if (failure.isEmpty()) {
            QCOMPARE(got.finished, 1);
        } else {
            QCOMPARE(got.failures.size(), 1);
            QCOMPARE(got.failures[0].errorDescription(), failure);
        }
    }

    // A time-out ends the stream with its own message and nothing on standard error.
    void timeOutIsReportedWithoutAWarning()
    {
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        BackendClient impatient;
        impatient.setAnswerTimeout(std::chrono::milliseconds(300));
        const Collected got = run(Script().head(200).data(textEvent("text", "early")).hang(), impatient);
        QCOMPARE(got.pieces, QStringList({"early"}));
        QCOMPARE(got.failures, QList<BackendError>({BackendError::other(QStringLiteral("The request timed out."))}));
    }

    void unauthorizedDeletesTheStoredToken()
    {
        qunsetenv("TOVRIN_TOKEN");
        Keychain::save(QStringLiteral("stored"));
        const Collected got = run(Script::json(401, "{}"));
        QCOMPARE(got.failures, QList<BackendError>({BackendError::signedOut()}));
        QCOMPARE(Keychain::load(), std::nullopt);
    }

    void noTokenFailsWithoutSending()
    {
        qunsetenv("TOVRIN_TOKEN");
        Keychain::remove();
        const qsizetype before = server.requests().size();
        const Collected got = run(Script::json(200, "{}"));
        QCOMPARE(got.failures, QList<BackendError>({BackendError::signedOut()}));
        QCOMPARE(server.requests().size(), before);
    }

    // Transport failures read like those of every other request, not in the network stack's
    // words ("Connection refused", "Connection closed").
    void transportFailuresReadLikeTheOtherRequests()
    {
        const BackendError cantReach =
            BackendError::network(QStringLiteral("Can't reach Tovrin. Check your internet connection."));
        const Collected cut = run(Script().head(200).data(textEvent("text", "kept")).delay(30).cut());
        QCOMPARE(cut.pieces, QStringList({"kept"}));
        QCOMPARE(cut.failures, QList<BackendError>{cantReach});

        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        const quint16 port = probe.serverPort();
        probe.close();
        qputenv("TOVRIN_SERVER", QByteArray("http://127.0.0.1:") + QByteArray::number(port));
        const Collected refused = run(Script());
        QCOMPARE(refused.failures, QList<BackendError>{cantReach});

        qputenv("TOVRIN_SERVER", QByteArray("ftp://127.0.0.1:") + QByteArray::number(port));
        const Collected unsupported = run(Script());
        QCOMPARE(unsupported.failures, QList<BackendError>{cantReach});
    }

    void deletingTheStreamStopsTheTransfer()
    {
        server.route(
            "POST", "/answer",
            Script().head(200).data(textEvent("text", "first")).delay(100).data(textEvent("text", "second")).hang());
        const int closesBefore = server.clientCloses();
        QObject context;
        Collected got;
        std::unique_ptr<AnswerStream> stream = client.answer(sampleRequest());
        collect(stream.get(), got, &context);
        QTRY_COMPARE(got.pieces, QStringList({"first"}));
        stream.reset();
        QTRY_COMPARE(server.clientCloses(), closesBefore + 1); // "second" can no longer come
        QCoreApplication::processEvents();
        QCOMPARE(got.pieces, QStringList({"first"}));
        QVERIFY(!got.ended());
    }

    // A consumer on another thread gets its signals on its own thread and may drop the stream there.
    void consumerOnAnotherThread()
    {
        server.route("POST", "/answer", Script().head(200).data(textEvent("text", "x")).data(textEvent("text", "y")));
        QThread worker;
        worker.start();
        QObject receiver;
        receiver.moveToThread(&worker);
        std::unique_ptr<AnswerStream> stream;
        QMutex mutex;
        QStringList pieces;
        bool onWorker = true;
        std::atomic<bool> finished{false};
        QMetaObject::invokeMethod(
            &receiver,
            [&] {
                stream = client.answer(sampleRequest());
                connect(stream.get(), &AnswerStream::piece, &receiver, [&](const QString &text) {
                    QMutexLocker lock(&mutex);
                    pieces << text;
                    onWorker = onWorker && QThread::currentThread() == &worker;
                });
                connect(stream.get(), &AnswerStream::finished, &receiver, [&] {
                    QMutexLocker lock(&mutex);
                    onWorker = onWorker && QThread::currentThread() == &worker;
                    finished = true;
                });
            },
            Qt::BlockingQueuedConnection);
        QTRY_VERIFY(finished.load());
        QMetaObject::invokeMethod(
            &receiver, [&] { stream.reset(); }, Qt::BlockingQueuedConnection);
        worker.quit();
        worker.wait();
        QMutexLocker lock(&mutex);
        QCOMPARE(pieces, QStringList({"x", "y"}));
        QVERIFY(onWorker);
    }

    // A consumer may drop the stream from inside its own signal, even with more lines in the
    // same read behind the one it reacts to.
    void streamMayBeDeletedFromItsOwnSignal()
    {
        server.route("POST", "/answer",
                     Script()
                         .head(200)
                         .body("data: " + textEvent("text", "a") + "\ndata: " + textEvent("text", "b") + "\n")
                         .hang());
        const int closesBefore = server.clientCloses();
        Collected got;
        std::unique_ptr<AnswerStream> stream = client.answer(sampleRequest());
        QObject context;
        collect(stream.get(), got, &context);
        connect(stream.get(), &AnswerStream::piece, &context, [&] { stream.reset(); });
        QTRY_VERIFY(!stream);
        QTRY_COMPARE(server.clientCloses(), closesBefore + 1);
        QCOMPARE(got.pieces, QStringList({"a"}));
        QVERIFY(!got.ended());
    }
};

QTEST_GUILESS_MAIN(AnswerStreamTest)
#include "test_answer_stream.moc"
