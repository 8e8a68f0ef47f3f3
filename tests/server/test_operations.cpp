// test-locks: packaging
// (package.sh and package-server.sh both package this build tree: one at a time.)
#include "support/HttpProbe.h"
#include "support/LoopbackHttpServer.h"
#include "support/StoppedBackends.h"
#include "support/TestDatabase.h"
#include "support/TovrinServerProcess.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <csignal>
#include <memory>
#include <vector>

// What operators and strangers meet on the real tovrin-server: who a request is from behind a
// proxy, limits that refuse without the database, connection caps, stopping with answers in
// flight, readiness on a broken database, one server per port, the log and the metrics.
using Script = LoopbackHttpServer::Script;

namespace {

const QByteArray eventStream = "text/event-stream";

// Gives one chunk of a chat-completions stream: delta("a") is
// {"choices":[{"delta":{"content":"a"}}]}. It must stay in compact form, because an event-stream
// data line ends at the first line break.
QByteArray delta(const QString &text)
{
    return QJsonDocument(QJsonObject{{"choices", QJsonArray{QJsonObject{{"delta", QJsonObject{{"content", text}}}}}}})
        .toJson(QJsonDocument::Compact);
}

// A question with a one-line transcript, the body the tests post to /answer. They check only what
// comes back, so its wording can change without touching them.
QByteArray answerBody()
{
    return QJsonDocument(QJsonObject{{"question", "Why?"},
                                     {"transcript", QJsonArray{QJsonObject{{"speaker", "me"}, {"text", "Hi"}}}}})
        .toJson(QJsonDocument::Compact);
}

// Builds the bytes by hand so that a test decides exactly which headers go out. extraHeaders is
// pasted in as it is: each of its lines must end in \r\n, or it runs into Content-Type. An empty
// body still sends Content-Length: 0.
QByteArray request(const QByteArray &method, const QByteArray &path, const QByteArray &body = {},
                   const QByteArray &extraHeaders = {})
{
    // The keep-alive test cuts "Connection: close\r\n" out of this text with replace(). Spell it
    // differently here and that replace finds nothing, so its connection would no longer be asked
    // to stay open.
    return method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extraHeaders +
           "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// "HTTP/1.1 " is nine bytes long, so mid(9, 3) takes 429 out of "HTTP/1.1 429 ...". An empty or
// foreign response gives 0, which no test expects, so a dropped connection can't pass for an
// answer.
int statusOf(const QByteArray &response)
{
    return response.startsWith("HTTP/1.1 ") ? response.mid(9, 3).toInt() : 0;
}

quint16 freePort()
{
    // Listening on port 0 lets the system choose an unused port. The probe gives it up when it
    // goes out of scope at the return, which is what lets the server bind the number afterwards;
    // nothing reserves it in between.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The value of one Prometheus series (exact name with labels), or -1 when it is absent.
double series(const QByteArray &metrics, const QByteArray &name)
{
    for (const QByteArray &line : metrics.split('\n')) {
        // The space after the name stops one series from matching another that merely starts the
        // same: "a_total" doesn't pick up "a_total_count 3". Labels are compared as text, so their
        // order and quoting must be those the server prints.
        if (line.startsWith(name + " "))
            return line.mid(name.size() + 1).toDouble();
    }
    // Not 0, because a test that waits for a gauge to reach 0 would then pass on a series that was
    // never exported.
    return -1;
}

// One tovrin-server with a temporary folder of its own. Construction only settles the settings;
// the test calls process.start() itself, which leaves room to install a child setup first. The
// helpers below talk to the running process and make no assertions, so a failure shows in what
// they return.
struct Server {
    explicit Server(QMap<QString, QString> environment = {}, QStringList arguments = {})
        : process(QStringLiteral(TOVRIN_SERVER_BIN), arguments, withDefaults(std::move(environment)))
    {
    }

    // Completes a test's settings. The database is filled in only when the test names none, so a
    // PostgreSQL location or a file on a special mount is kept; the thread count is overwritten
    // whatever the test passed.
    QMap<QString, QString> withDefaults(QMap<QString, QString> environment)
    {
        if (!environment.contains("TOVRIN_SERVER_DB"))
            environment.insert("TOVRIN_SERVER_DB", dir.filePath("tovrin.db"));
        // signIn() reads the devCode in the reply to /auth/start, so development mode is the
        // default here. It is left out when mail is configured, since the server exits with status
        // 2 if given both settings.
        if (!environment.contains("TOVRIN_SERVER_SMTP_URL"))
            environment.insert("TOVRIN_SERVER_DEV", "1");
        environment.insert("TOVRIN_SERVER_THREADS", "2");
        return environment;
    }

    QUrl url(const QString &path) const { return QUrl(process.url().toString() + path); }
    // For tests that care about the exact bytes, such as repeated headers or HEAD. The reply comes
    // back unparsed, to be read with statusOf() or searched as text.
    QByteArray raw(const QByteArray &bytes, int timeoutMs = 10000)
    {
        return HttpProbe::raw(process.port(), bytes, timeoutMs);
    }
    HttpProbe::Response call(const QByteArray &method, const QString &path, const QByteArray &body = {},
                             const QByteArray &token = {})
    {
        QList<QPair<QByteArray, QByteArray>> headers;
        if (!token.isEmpty())
            headers.append({"authorization", "Bearer " + token});
        return HttpProbe::call(method, url(path), body, headers);
    }
    // Runs both steps of a sign-in and returns the session token. A failed step leaves the JSON
    // value missing and so the token empty; the caller then meets it as a refused request. Each
    // call uses up one verify of the client's limit, which matters to tests that set that limit
    // low.
    QByteArray signIn(const QString &email)
    {
        const auto start = call("POST", "/auth/start", QJsonDocument(QJsonObject{{"email", email}}).toJson());
        const QString code = start.json().value("devCode").toString();
        const auto verify =
            call("POST", "/auth/verify", QJsonDocument(QJsonObject{{"email", email}, {"code", code}}).toJson());
        return verify.json().value("token").toString().toUtf8();
    }
    // The metrics listener's port, from the start-up line.
    quint16 metricsPort()
    {
        static const QRegularExpression line(QStringLiteral("Metrics on http://127\\.0\\.0\\.1:(\\d+)/metrics"));
        // Without the start-up line captured(1) is empty and toUInt() makes it 0, so a server
        // started without TOVRIN_SERVER_METRICS_LISTEN yields port 0.
        return quint16(line.match(QString::fromUtf8(process.output())).captured(1).toUInt());
    }
    // Asks the metrics listener rather than the public port, so counters can be read while the
    // public port is refusing requests or connections.
    QByteArray metrics()
    {
        return HttpProbe::call("GET", QUrl(QStringLiteral("http://127.0.0.1:%1/metrics").arg(metricsPort()))).body;
    }

    // Must stay above process. Members are built in declaration order, and process's initialiser
    // calls withDefaults(), which already reads dir. Destruction runs the other way, so the folder
    // with the database outlives the process object.
    QTemporaryDir dir;
    TovrinServerProcess process;
};

// Points a server at the loopback model. "/v1" is added here because the tests route
// "/v1/chat/completions" on the model. These two settings replace entries of the same name in the
// map passed in; the rest of the map is kept.
QMap<QString, QString> withModel(const LoopbackHttpServer &model, QMap<QString, QString> environment = {})
{
    environment.insert("TOVRIN_SERVER_LLM_URL", model.url().toString() + "/v1");
    environment.insert("TOVRIN_SERVER_LLM_MODEL", "m");
    return environment;
}

// An answer read on its own connection, as it streams.
struct Stream {
    Stream(quint16 port, const QByteArray &token)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.waitForConnected();
        // write() only queues the bytes; they leave when the event loop runs, as it does inside
        // the QTRY_ macros. A test therefore has to wait on read() before it can count on the
        // request having reached the server.
        socket.write(request("POST", "/answer", answerBody(), "Authorization: Bearer " + token + "\r\n"));
    }
    QByteArray read()
    {
        // Keeps everything received so far and returns the whole of it, so contains() also finds
        // an event that arrived split over two reads, and asking again for text already seen still
        // succeeds.
        received += socket.readAll();
        return received;
    }
    QTcpSocket socket;
    QByteArray received;
};

} // namespace

// Tests that need a server start their own, so limiter counts, metrics and database rows begin
// fresh and the exact numbers below hold in whatever order the tests run.
class TestOperations : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void forwardedAddressesComeFromTrustedProxiesOnly_data();
    void forwardedAddressesComeFromTrustedProxiesOnly();
    void refusedRequestsDoNoDatabaseWork();
    void connectionsAreCappedUnderTheDescriptorLimit();
    void sigtermDrainsAndEndsAnswersWithAFinalEvent();
    void headAndHalfClose();
    void readinessFollowsTheDatabase();
    void fullDiskIsNotReady();
    void hungDatabaseAnswers503AndARestartIsSurvived();
    void stoppedBackendFailsInTimeAndSigtermEnds();
    void oneServerPerPort();
    void logsSayWhatHappenedButNoSecret();
    void metricsAreThePrometheusFormat();
    void packagedAsAService();
    void tellsSystemdWhenReadyAndStopping();
};

void TestOperations::forwardedAddressesComeFromTrustedProxiesOnly_data()
{
    // A null string here means that the trusted-proxies setting isn't passed at all, rather than
    // passed empty.
    QTest::addColumn<QString>("trusted");
    QTest::addColumn<QList<QByteArray>>("headers"); // the X-Forwarded-For lines of each try
    QTest::addColumn<QList<int>>("statuses");
    // Three tries at a limit of two per client: which ones count as the same client.
    QTest::newRow("no proxy trusted: the header is ignored")
        << QString() << QList<QByteArray>{"1.1.1.1", "2.2.2.2", "3.3.3.3"} << QList<int>{400, 400, 429};
    QTest::newRow("the client can't choose its key by writing on the left")
        << "127.0.0.1" << QList<QByteArray>{"9.9.9.1, 5.5.5.5", "9.9.9.2, 5.5.5.5", "9.9.9.3,5.5.5.5"}
        << QList<int>{400, 400, 429};
    QTest::newRow("different clients behind the proxy")
        << "127.0.0.1" << QList<QByteArray>{"5.5.5.1", "5.5.5.2", "5.5.5.3"} << QList<int>{400, 400, 400};
    QTest::newRow("every line is read, the last one first")
        << "127.0.0.0/8,10.0.0.0/8"
        << QList<QByteArray>{"6.6.6.6\r\nX-Forwarded-For: 10.1.1.1", "7.7.7.7, 6.6.6.6\r\nX-Forwarded-For: 10.2.2.2",
                             "6.6.6.6, 10.0.0.9"}
        << QList<int>{400, 400, 429};
    // All three share the first four groups, 2001:db8:1:2, which are the 64 bits that count. The
    // second is written with brackets and a port, which must be stripped before the address is
    // compared.
    QTest::newRow("IPv6 clients count by their /64")
        << "::1, 127.0.0.1" << QList<QByteArray>{"2001:db8:1:2::1", "[2001:db8:1:2:ffff::9]:4711", "2001:db8:1:2::77"}
        << QList<int>{400, 400, 429};
    // These differ in the fourth group (2, 3, 4), still inside the first 64 bits, so each client
    // has made one try out of its two.
    QTest::newRow("another /64 is another client")
        << "127.0.0.1" << QList<QByteArray>{"2001:db8:1:2::1", "2001:db8:1:3::1", "2001:db8:1:4::1"}
        << QList<int>{400, 400, 400};
}

void TestOperations::forwardedAddressesComeFromTrustedProxiesOnly()
{
    QFETCH(QString, trusted);
    QFETCH(QList<QByteArray>, headers);
    QFETCH(QList<int>, statuses);
    QMap<QString, QString> environment{{"TOVRIN_SERVER_VERIFIES_PER_CLIENT", "2"}};
    if (!trusted.isEmpty())
        environment.insert("TOVRIN_SERVER_TRUSTED_PROXIES", trusted);
    Server server(environment);
    QVERIFY(server.process.start());
    // No code was ever requested for this address, so a try the limiter lets through ends in 400.
    // That makes 400 mean "counted and allowed" and 429 "refused by the limiter".
    const QByteArray body = R"({"email":"fe@example.com","code":"000000"})";
    for (int i = 0; i < headers.size(); ++i) {
        const QByteArray response =
            server.raw(request("POST", "/auth/verify", body, "X-Forwarded-For: " + headers[i] + "\r\n"));
        QCOMPARE(statusOf(response), statuses[i]);
    }
}

// A refused flood costs no database work: the database's job count does not move while the
// in-process limiter turns requests away, and a signed-in client is served meanwhile.
void TestOperations::refusedRequestsDoNoDatabaseWork()
{
    const quint16 metricsPort = freePort();
    Server server({{"TOVRIN_SERVER_VERIFIES_PER_CLIENT", "4"}, // one for the sign-in, three below
                   {"TOVRIN_SERVER_METRICS_LISTEN", QStringLiteral("127.0.0.1:%1").arg(metricsPort)}});
    QVERIFY(server.process.start());
    const QByteArray token = server.signIn("me@example.com");
    const QByteArray body = R"({"email":"fl@example.com","code":"000000"})";
    // The sign-in used one verify and these use three, 1 + 3 = 4, so the limit is now exactly
    // spent and the next try is the first to be refused.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(server.call("POST", "/auth/verify", body).status, 400);
    const QByteArray before = server.metrics();
    const double jobs = series(before, "tovrin_db_pool_wait_seconds_count");
    // Guards the comparison below: if the series were absent, both readings would be -1 and would
    // compare equal without proving anything.
    QVERIFY(jobs > 0);
    for (int i = 0; i < 40; ++i) // each on a connection of its own: a refused one pauses its connection
        QCOMPARE(statusOf(server.raw(request("POST", "/auth/verify", body))), 429);
    const QByteArray after = server.metrics();
    // Must be read before the /me request further down, which may use the database itself. The
    // refusal counter standing at exactly 40 shows that the limiter turned away every one of the
    // flood, so the unchanged job count is really about refused requests.
    QCOMPARE(series(after, "tovrin_db_pool_wait_seconds_count"), jobs);
    QCOMPARE(series(after, R"(tovrin_limiter_refusals_total{limit="verifies_per_client"})"), 40.0);
    QCOMPARE(server.call("GET", "/me", {}, token).status, 200);

    // Over keep-alive the next request after a refusal waits half a second.
    QTcpSocket flooder;
    flooder.connectToHost(QHostAddress::LocalHost, server.process.port());
    QVERIFY(flooder.waitForConnected());
    QByteArray keptAlive = request("POST", "/auth/verify", body).replace("Connection: close\r\n", "");
    // Both requests go out in one write, so the second is already on its way when the first is
    // refused. Any gap between the two answers is then the server's pause, not the client's delay.
    flooder.write(keptAlive + keptAlive);
    QByteArray answers;
    QTRY_VERIFY_WITH_TIMEOUT((answers += flooder.readAll()).count("HTTP/1.1 429") == 1, 5000);
    // 200 ms lies well inside the half-second pause, so the count must still be 1 here; only the
    // polling after it may see the second 429. answers keeps growing over the three checks, which
    // is why the last one expects 2 in total.
    QTest::qWait(200);
    QCOMPARE((answers += flooder.readAll()).count("HTTP/1.1 429"), 1);
    QTRY_COMPARE_WITH_TIMEOUT((answers += flooder.readAll()).count("HTTP/1.1 429"), 2, 5000);
}

// Under a descriptor limit, idle sockets beyond the cap are closed at once instead of starving the
// server; once they go, it answers as before.
void TestOperations::connectionsAreCappedUnderTheDescriptorLimit()
{
    const quint16 metricsPort = freePort();
    Server server({{"TOVRIN_SERVER_METRICS_LISTEN", QStringLiteral("127.0.0.1:%1").arg(metricsPort)}});
    // The limit is set in the child process alone. The test process has to hold 150 sockets of its
    // own and would run into a limit of 96 itself.
    server.process.setChildSetup([] {
        const rlimit limit{96, 96};
        setrlimit(RLIMIT_NOFILE, &limit);
    });
    QVERIFY(server.process.start());
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    // waitForConnected() succeeds for sockets over the cap too, because the kernel completes the
    // handshake before the server accepts. The refusals are therefore read from the metrics: at
    // least 100 of these 150, which leaves some 50 at most to be held under 96 descriptors.
    for (int i = 0; i < 150; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, server.process.port());
        QVERIFY(idle.back()->waitForConnected(2000));
    }
    // The ones over the cap are closed by the server; the metrics listener still answers.
    QTRY_VERIFY_WITH_TIMEOUT(series(server.metrics(), "tovrin_connections_refused_total") >= 100, 10000);
    // Destroying the sockets closes them, but the server learns of that in its own time, so the
    // health check after this is repeated until it gets through.
    idle.clear();
    QTRY_COMPARE_WITH_TIMEOUT(server.call("GET", "/healthz").status, 200, 10000);

    // A cap per client address too.
    Server perClient({{"TOVRIN_SERVER_MAX_CONNECTIONS_PER_CLIENT", "4"}});
    QVERIFY(perClient.process.start());
    // The vector was emptied above, so these four are the only idle connections. They fill this
    // client's allowance of 4, and the probe that follows is the fifth.
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, perClient.process.port());
        QVERIFY(idle.back()->waitForConnected(2000));
    }
    bool closed = false;
    HttpProbe::raw(perClient.process.port(), request("GET", "/healthz"), 5000, &closed);
    QVERIFY(closed);
    idle.clear();
    QTRY_COMPARE_WITH_TIMEOUT(perClient.call("GET", "/healthz").status, 200, 10000);
}

// SIGTERM: no new connections, /readyz 503, answers in flight go on for the drain time and the
// rest end with the restart message and done; a short answer finishes whole.
void TestOperations::sigtermDrainsAndEndsAnswersWithAFinalEvent()
{
    LoopbackHttpServer model;
    // The second piece comes after 60 seconds, far beyond the drain time of 2, so no answer can
    // finish by itself and each one has to be ended by the server.
    model.route(
        "POST", "/v1/chat/completions",
        Script().head(200, {{"content-type", eventStream}}).data(delta("First")).delay(60'000).data(delta("x")));
    // The model time-out of 120 seconds is longer than the model's 60-second silence, so a
    // time-out can't be what ends the answers; that leaves the drain.
    Server server(withModel(model, {{"TOVRIN_SERVER_DRAIN", "2s"}, {"TOVRIN_SERVER_LLM_TIMEOUT", "120"}}));
    QVERIFY(server.process.start());
    // A failing QVERIFY returns from the function at once, so the log is printed from a guard. It
    // is declared after server and so runs before server is destroyed.
    const auto showLog = qScopeGuard([&] {
        if (QTest::currentTestFailed())
            qWarning().noquote() << "server output:\n" << server.process.output();
    });
    const QByteArray token = server.signIn("st@example.com");
    std::vector<std::unique_ptr<Stream>> streams;
    for (int i = 0; i < 3; ++i)
        streams.push_back(std::make_unique<Stream>(server.process.port(), token));
    // Waits until every stream has shown its first piece. Without this the signal could arrive
    // before a request had been taken up, and that stream would count as a new request instead of
    // an answer in flight.
    for (auto &stream : streams)
        QTRY_VERIFY_WITH_TIMEOUT(stream->read().contains(R"("text":"First")"), 10000);
    // A keep-alive connection opened before the signal asks /readyz during the drain.
    QTcpSocket keepAlive;
    keepAlive.connectToHost(QHostAddress::LocalHost, server.process.port());
    QVERIFY(keepAlive.waitForConnected());
    keepAlive.write("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"); // accepted and served, then idle
    QByteArray healthy;
    // The blank line that ends the headers followed by "{" means that the head is complete and the
    // JSON body has begun, whatever number of reads it took.
    QTRY_VERIFY_WITH_TIMEOUT((healthy += keepAlive.readAll()).contains("\r\n\r\n{"), 5000);

    QCOMPARE(::kill(pid_t(server.process.processId()), SIGTERM), 0);
    // Signals are delivered asynchronously, so the server gets a moment to begin draining. The
    // wait is short against the 2-second drain, as the checks that follow have to happen inside
    // it.
    QTest::qWait(300);
    keepAlive.write("GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray ready;
    QTRY_VERIFY_WITH_TIMEOUT((ready += keepAlive.readAll()).contains("\r\n\r\n{"), 5000);
    QCOMPARE(statusOf(ready), 503);
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, server.process.port());
    QVERIFY(!late.waitForConnected(1000) || !late.waitForReadyRead(1000));
    QVERIFY(!streams.front()->read().contains("restarting")); // still within the drain time

    for (auto &stream : streams) {
        // Once "done" has been read, the restart message must already be in the received text, so
        // the next check needs no waiting of its own.
        QTRY_VERIFY2_WITH_TIMEOUT(stream->read().contains(R"({"type":"done"})"), stream->read().constData(), 10000);
        QVERIFY(stream->read().contains(
            R"({"type":"error","message":"The server is restarting. Ask again in a moment."})"));
        QTRY_VERIFY_WITH_TIMEOUT(stream->read().endsWith("0\r\n\r\n"), 5000); // the last chunk
    }
    // With its answers ended the server stops by itself.
    QCOMPARE(server.process.waitForExit(), 0);
    // Read after the exit, when the closing "stop" event has been written as well.
    const QByteArray log = server.process.output();
    QVERIFY(log.contains(R"("event":"stopping")"));
    QVERIFY(log.contains(R"("event":"stop")"));
}

void TestOperations::headAndHalfClose()
{
    LoopbackHttpServer model;
    // The 200 ms before the first piece leave time for the client to shut down its sending side
    // while the answer is still to come, so the whole text is delivered to a half-closed
    // connection.
    model.route("POST", "/v1/chat/completions",
                Script()
                    .head(200, {{"content-type", eventStream}})
                    .delay(200)
                    .data(delta("Half"))
                    .delay(50)
                    .line("data: [DONE]"));
    Server server(withModel(model));
    QVERIFY(server.process.start());

    // HEAD wherever GET: the head of the same answer, without its body.
    const QByteArray head = server.raw("HEAD /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    QCOMPARE(statusOf(head), 200);
    // Content-Length states the size of the body that GET would send, although none follows. The
    // check after it, that the response ends with the blank line, shows that the body was really
    // left out.
    QVERIFY(head.contains("Content-Length: 15\r\n"));
    QVERIFY(head.endsWith("\r\n\r\n"));
    // HEAD passes through the same checks as GET: without a token /me is 401, and /auth/start,
    // which takes a POST, has no GET whose head could be sent and is 405.
    QCOMPARE(statusOf(server.raw("HEAD /me HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 401);
    QCOMPARE(statusOf(server.raw("HEAD /auth/start HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 405);

    // A client that shuts down its sending side after the request still reads the whole answer.
    const QByteArray token = server.signIn("hc@example.com");
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.process.port());
    QVERIFY(client.waitForConnected());
    client.write(request("POST", "/answer", answerBody(), "Authorization: Bearer " + token + "\r\n"));
    // shutdown() below acts on the descriptor directly and knows nothing of Qt's write buffer.
    // Bytes still queued there could no longer be sent, so the request has to be out first.
    QVERIFY(client.waitForBytesWritten());
    // SHUT_WR closes the sending half only, and the socket can still read. The server sees the end
    // of the input, which it must not take for a client that has gone away.
    QCOMPARE(::shutdown(int(client.socketDescriptor()), SHUT_WR), 0);
    QByteArray received;
    QTRY_VERIFY_WITH_TIMEOUT((received += client.readAll()).contains(R"({"type":"done"})"), 10000);
    QCOMPARE(statusOf(received), 200);
    QVERIFY(received.contains(R"({"type":"text","text":"Half"})"));
    QVERIFY(!received.contains(R"("type":"error")"));
}

// /healthz is liveness; /readyz needs a database that takes a write.
void TestOperations::readinessFollowsTheDatabase()
{
    if (!TestDatabase::available(TestDatabase::Kind::PostgreSQL))
        QSKIP("no PostgreSQL server (run inside scripts/test-env.sh)");
    TestDatabase database(TestDatabase::Kind::PostgreSQL);
    QVERIFY(database.isValid());
    Server server({{"TOVRIN_SERVER_DB", database.location()}, {"TOVRIN_SERVER_DB_WORKERS", "1"}});
    QVERIFY(server.process.start());
    QCOMPARE(server.call("GET", "/readyz").status, 200);

    // The path of the database's URL is the name with a slash in front, and mid(1) drops it:
    // "/abc" gives "abc".
    const QString name = QUrl(database.location()).path().mid(1);
    const QString admin = qEnvironmentVariable("TOVRIN_TEST_PG_URL");
    // default_transaction_read_only applies to sessions opened after it is set, so the existing
    // connections are cut to make the server reconnect under it. The order matters: cut first, the
    // server could reconnect before the change and stay writable.
    QCOMPARE(QProcess::execute("psql", {"-q", "-o", "/dev/null", "-d", admin, "-c",
                                        QStringLiteral("ALTER DATABASE %1 SET default_transaction_read_only = on; "
                                                       "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                                       "WHERE datname = '%1'")
                                            .arg(name)}),
             0);
    // The database still accepts connections and answers reads here; only a write fails. A
    // readiness check that merely ran a SELECT would report 200.
    QCOMPARE(server.call("GET", "/readyz").status, 503);
    QCOMPARE(server.call("GET", "/healthz").status, 200);
    QCOMPARE(server.call("POST", "/auth/start", R"({"email":"ro@example.com"})").status, 503);
}

// A SQLite file on a full file system: sign-ins fail, so the server is not ready; liveness holds.
// The server runs in a mount namespace of its own with a 1 MiB tmpfs for its database.
void TestOperations::fullDiskIsNotReady()
{
    QTemporaryDir disk;
    const QByteArray folder = disk.path().toUtf8();
    Server server({{"TOVRIN_SERVER_DB", disk.filePath("tovrin.db")}});
    // The setup runs in the child, so the tmpfs covers the folder for the server alone. Seen from
    // the test process the same path is still the plain temporary folder.
    server.process.setChildSetup([folder] {
        // The order is needed: leave the shared namespace first, then make all mounts private so
        // that nothing propagates back to the host, then mount the tmpfs. If a step isn't
        // permitted, the child exits with 77.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tovrin-test", folder.constData(), "tmpfs", 0, "size=1m") != 0)
            ::_exit(77);
    });
    // Only a start that failed with status 77 means that the namespace couldn't be set up and the
    // test is skipped. A server that fails for another reason goes on to the next check and fails
    // there.
    if (!server.process.start() && server.process.stop() == 77)
        QSKIP("no mount namespace here");
    QCOMPARE(server.call("GET", "/readyz").status, 200);
    const QString pid = QString::number(server.process.processId());
    // nsenter -m runs the command inside the server's mount namespace. Run directly, it would
    // write to the folder underneath the tmpfs, and the server's disk would never fill up.
    auto inServer = [&](const QString &command) {
        return QProcess::execute("nsenter", {"-t", pid, "-m", "sh", "-c", command});
    };
    // cat stops with an error once the 1 MiB is used up, which is the aim here, so its exit status
    // isn't checked.
    inServer(QStringLiteral("cat /dev/zero > %1/fill 2>/dev/null").arg(disk.path()));
    // The statuses are ignored, because the first few may still fit into space the database
    // already holds. The request after the loop is the one that must fail.
    for (int i = 0; i < 20; ++i) // sign-ins write until the log can't grow
        server.call("POST", "/auth/start", QStringLiteral(R"({"email":"u%1@example.com"})").arg(i).toUtf8());
    QCOMPARE(server.call("POST", "/auth/start", R"({"email":"full@example.com"})").status, 503);
    QCOMPARE(server.call("GET", "/readyz").status, 503);
    QCOMPARE(server.call("GET", "/healthz").status, 200);
    // Deleting the filler is the only repair: the same server process must report ready again
    // without a restart.
    QCOMPARE(inServer(QStringLiteral("rm %1/fill").arg(disk.path())), 0);
    QCOMPARE(server.call("GET", "/readyz").status, 200);
}

// A database that hangs answers 503 within the time-out; one whose server restarted (every
// connection cut) serves the very next request.
void TestOperations::hungDatabaseAnswers503AndARestartIsSurvived()
{
    if (!TestDatabase::available(TestDatabase::Kind::PostgreSQL))
        QSKIP("no PostgreSQL server (run inside scripts/test-env.sh)");
    TestDatabase database(TestDatabase::Kind::PostgreSQL);
    QVERIFY(database.isValid());
    Server server({{"TOVRIN_SERVER_DB", database.location()}, {"TOVRIN_SERVER_DB_TIMEOUT", "1s"}});
    QVERIFY(server.process.start());
    const QByteArray token = server.signIn("pg@example.com");
    QCOMPARE(server.call("GET", "/me", {}, token).status, 200);

    const QString name = QUrl(database.location()).path().mid(1);
    const QString admin = qEnvironmentVariable("TOVRIN_TEST_PG_URL");
    // Cutting every connection to this database looks to the server like a database restart. The
    // next /me must be 200 at the first try, so the server has to notice the dead connection and
    // open another within that one request.
    QCOMPARE(QProcess::execute("psql", {"-q", "-o", "/dev/null", "-d", admin, "-c",
                                        QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                                       "WHERE datname = '%1'")
                                            .arg(name)}),
             0);
    QCOMPARE(server.call("GET", "/me", {}, token).status, 200);

    // Another session holds the sessions table locked: statements wait, then time out.
    QProcess locker;
    // ACCESS EXCLUSIVE conflicts even with a plain SELECT, and the lock lasts as long as the open
    // transaction, which pg_sleep(8) keeps alive. That is longer than the 6 seconds allowed below,
    // so an answer in time can't come from the lock having been released.
    locker.start("psql", {"-q", "-d", database.location(), "-c",
                          "BEGIN; LOCK TABLE sessions IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(8);"});
    QVERIFY(locker.waitForStarted());
    // Gives psql time to connect and take the lock; a request sent earlier could still be answered
    // with 200.
    QTest::qWait(500);
    QElapsedTimer clock;
    clock.start();
    const auto hung = server.call("GET", "/me", {}, token);
    QCOMPARE(hung.status, 503);
    QVERIFY2(clock.elapsed() < 6000, "a hung database must not hold the request");
    locker.kill();
    locker.waitForFinished();
}

// A store connection whose backend stops answering (SIGSTOP) fails its request with 503 after
// the database time-out, and the next request gets a new connection; with a request on a
// stopped backend, SIGTERM still ends the server. One worker, so each request meets it.
void TestOperations::stoppedBackendFailsInTimeAndSigtermEnds()
{
    if (!TestDatabase::available(TestDatabase::Kind::PostgreSQL))
        QSKIP("no PostgreSQL server (run inside scripts/test-env.sh)");
    TestDatabase database(TestDatabase::Kind::PostgreSQL);
    QVERIFY(database.isValid());
    const QString name = QUrl(database.location()).path().mid(1);
    Server server({{"TOVRIN_SERVER_DB", database.location()},
                   {"TOVRIN_SERVER_DB_TIMEOUT", "2s"},
                   {"TOVRIN_SERVER_DB_WORKERS", "1"}});
    QVERIFY(server.process.start());
    const auto showLog = qScopeGuard([&] {
        if (QTest::currentTestFailed())
            qWarning().noquote() << "server output:\n" << server.process.output();
    });
    const QByteArray token = server.signIn("stop@example.com");
    QCOMPARE(server.call("GET", "/me", {}, token).status, 200);

    StoppedBackends stopped;
    // A stopped process keeps its connection open and says nothing, unlike a terminated one, whose
    // socket closes. Only the server's own time-out, 2 seconds here, can end the wait.
    QVERIFY(stopped.stop(backendsOf(name, "tovrin-server store")));
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(server.call("GET", "/me", {}, token).status, 503);
    QVERIFY2(clock.elapsed() < 10000, "a stopped backend must not hold the request");
    QCOMPARE(server.call("GET", "/me", {}, token).status, 200); // on a new connection

    // A request waits on a stopped backend while the server is told to stop.
    QVERIFY(stopped.stop(backendsOf(name, "tovrin-server store")));
    QTcpSocket pending;
    pending.connectToHost(QHostAddress::LocalHost, server.process.port());
    QVERIFY(pending.waitForConnected());
    pending.write("GET /me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    QVERIFY(pending.waitForBytesWritten());
    // Long enough for the request to reach the stopped backend, yet well short of the 2-second
    // database time-out, so the request is still waiting when the signal arrives.
    QTest::qWait(300);
    QCOMPARE(::kill(pid_t(server.process.processId()), SIGTERM), 0);
    QCOMPARE(server.process.waitForExit(15000), 0);
}

void TestOperations::oneServerPerPort()
{
    // Chosen beforehand because both servers have to be given the same number.
    const quint16 port = freePort();
    const QString listen = QStringLiteral("127.0.0.1:%1").arg(port);
    Server first({}, {"--listen", listen});
    QVERIFY(first.process.start());
    QTemporaryDir dir;
    // The second server gets a database file of its own, so the port is the only thing the two
    // contend for.
    const TovrinServerProcess::Run second =
        TovrinServerProcess::runOnce(TOVRIN_SERVER_BIN, {"--listen", listen},
                                     {{"TOVRIN_SERVER_DEV", "1"}, {"TOVRIN_SERVER_DB", dir.filePath("other.db")}});
    // Status 2 is the one the packaged unit names in RestartPreventExitStatus, so systemd doesn't
    // keep restarting a server that refuses its settings or can't have its port.
    QCOMPARE(second.status, 2);
    QVERIFY(second.err.contains("can't listen on 127.0.0.1:" + QByteArray::number(port)));
    QCOMPARE(second.err.count('\n'), 1);
    QCOMPARE(first.call("GET", "/healthz").status, 200);

    // Development mode can't be reached from the network, nor be mistaken for a mailing server.
    const auto offLoopback =
        TovrinServerProcess::runOnce(TOVRIN_SERVER_BIN, {"--listen", "0.0.0.0:0"},
                                     {{"TOVRIN_SERVER_DEV", "1"}, {"TOVRIN_SERVER_DB", dir.filePath("x.db")}});
    // Port 0 lets the system pick a free one, so a port already in use can't be the reason for
    // this status.
    QCOMPARE(offLoopback.status, 2);
    // runOnce() is used directly because Server leaves out development mode as soon as a mail URL
    // is present, and the combination could not be tested through it.
    const auto withMail = TovrinServerProcess::runOnce(TOVRIN_SERVER_BIN, {},
                                                       {{"TOVRIN_SERVER_DEV", "true"},
                                                        {"TOVRIN_SERVER_SMTP_URL", "smtp://127.0.0.1:1"},
                                                        {"TOVRIN_SERVER_DB", dir.filePath("x.db")}});
    QCOMPARE(withMail.status, 2);
    QVERIFY(withMail.err.contains("TOVRIN_SERVER_DEV can't be used with TOVRIN_SERVER_SMTP_URL"));
    const auto unknown = TovrinServerProcess::runOnce(
        TOVRIN_SERVER_BIN, {}, {{"TOVRIN_SERVER_DEV", "1"}, {"TOVRIN_SERVER_LOGLEVEL", "debug"}});
    QCOMPARE(unknown.status, 2);
    // The whole error output is compared, so one line naming both the unknown setting and its
    // nearest match is all that may be printed.
    QCOMPARE(unknown.err,
             QByteArray("Unknown setting TOVRIN_SERVER_LOGLEVEL; did you mean TOVRIN_SERVER_LOG_LEVEL?\n"));
}

void TestOperations::logsSayWhatHappenedButNoSecret()
{
    LoopbackHttpServer model;
    // The model's error text carries a marker, sk-upstream-9. The client must get only the general
    // message checked below, while the marker has to turn up in the log.
    model.route("POST", "/v1/chat/completions", Script::json(500, R"({"error":{"message":"bad key sk-upstream-9"}})"));
    Server server(withModel(model, {{"TOVRIN_SERVER_LLM_KEY", "sk-live-secret"}}));
    QVERIFY(server.process.start());
    const auto start = server.call("POST", "/auth/start", R"({"email":"lo@example.com"})");
    const QByteArray code = start.json().value("devCode").toString().toUtf8();
    const auto verify = server.call("POST", "/auth/verify", R"({"email":"lo@example.com","code":")" + code + R"("})");
    const QByteArray token = verify.json().value("token").toString().toUtf8();
    QVERIFY(!code.isEmpty() && !token.isEmpty());
    QCOMPARE(server.call("POST", "/auth/verify", R"({"email":"lo@example.com","code":"999999"})").status, 400);
    const auto failed = server.call("POST", "/answer", answerBody(), token);
    QCOMPARE(failed.json().value("error").toString(), QString("The answer service failed. Try again in a moment."));
    QCOMPARE(server.call("POST", "/auth/signout", R"({"everywhere":true})", token).status, 200);
    // Stopped before its output is read, so that the log is complete when the events are counted.
    QCOMPARE(server.process.stop(), 0);

    const QByteArray log = server.process.output();
    QList<QJsonObject> lines;
    for (const QByteArray &line : log.split('\n')) {
        // The output can also hold plain-text lines, such as the start-up line that metricsPort()
        // looks for; only lines that begin a JSON object are events.
        if (line.startsWith('{'))
            lines.append(QJsonDocument::fromJson(line).object());
    }
    auto count = [&](const QString &event) {
        return std::count_if(lines.begin(), lines.end(), [&](const QJsonObject &o) { return o["event"] == event; });
    };
    QCOMPARE(count("sign-in succeeded"), 1);
    QCOMPARE(count("sign-in failed"), 1);
    QCOMPARE(count("sign-out"), 1);
    QCOMPARE(count("upstream failure"), 1);
    // The five calls made above: one start, two verifies, one answer and one sign-out.
    QVERIFY(count("request") >= 5);
    for (const QJsonObject &line : lines) {
        if (line["event"] != "request")
            continue;
        for (const char *field : {"time", "request", "client", "method", "route", "status", "ms", "bytes"})
            QVERIFY2(line.contains(field), field);
    }
    QVERIFY(log.contains("sk-upstream-9")); // the model's detail is for the operator
    QVERIFY(log.contains(R"("TOVRIN_SERVER_LLM_KEY":"set")"));
    // Covers a code that worked, the session token, the model's key and a mistyped code. The last
    // counts too, since a wrong code is often a near miss of a real one.
    for (const QByteArray &secret : {code, token, QByteArray("sk-live-secret"), QByteArray("999999")})
        QVERIFY2(!log.contains(secret), secret.constData());
}

void TestOperations::metricsAreThePrometheusFormat()
{
    LoopbackHttpServer model;
    model.route(
        "POST", "/v1/chat/completions",
        Script().head(200, {{"content-type", eventStream}}).data(delta("a")).data(delta("b")).line("data: [DONE]"));
    const quint16 metricsPort = freePort();
    Server server(
        withModel(model, {{"TOVRIN_SERVER_METRICS_LISTEN", QStringLiteral("127.0.0.1:%1").arg(metricsPort)}}));
    QVERIFY(server.process.start());
    QCOMPARE(server.call("GET", "/metrics").status, 404); // never on the public listener
    const QByteArray token = server.signIn("mx@example.com");
    QCOMPARE(server.call("POST", "/answer", answerBody(), token).status, 200);
    // The client can have the whole answer before the server lowers its gauge, so this polls until
    // it is 0. The checks that follow all use one snapshot taken afterwards and so agree with each
    // other.
    QTRY_COMPARE(series(server.metrics(), "tovrin_answers_in_flight"), 0.0);

    const QByteArray text = server.metrics();
    // A name, optional labels in braces, a space and a number, as in x_bucket{le="+Inf"} 1. The
    // value may hold digits, a point, signs and an exponent, so a sample whose value is NaN or
    // +Inf fails the test.
    static const QRegularExpression sample(
        QStringLiteral(R"(^[a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="[^"]*",?)*\})? -?[0-9.eE+-]+$)"));
    static const QRegularExpression comment(QStringLiteral(R"(^# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .+$)"));
    for (const QByteArray &line : text.split('\n')) {
        if (line.isEmpty())
            continue;
        const QString l = QString::fromUtf8(line);
        QVERIFY2(sample.match(l).hasMatch() || comment.match(l).hasMatch(), line.constData());
    }
    QCOMPARE(series(text, R"(tovrin_http_requests_total{route="/answer",status="200"})"), 1.0);
    QCOMPARE(series(text, R"(tovrin_http_requests_total{route="/auth/verify",status="200"})"), 1.0);
    // The model sent two pieces, "a" and "b"; the [DONE] line isn't counted as one. The
    // first-token histogram below still counts 1, as it is taken once per answer.
    QCOMPARE(series(text, "tovrin_answer_pieces_total"), 2.0);
    QCOMPARE(series(text, "tovrin_upstream_first_token_seconds_count"), 1.0);
    // Histogram buckets are cumulative, so the +Inf bucket holds every observation and equals the
    // number of requests on the route.
    QCOMPARE(series(text, R"(tovrin_http_request_duration_seconds_bucket{route="/answer",le="+Inf"})"), 1.0);
    QVERIFY(series(text, "tovrin_db_pool_wait_seconds_count") >= 3);
}

// The server's Debian package: the binary, the hardened notify unit, the settings as a conffile.
void TestOperations::packagedAsAService()
{
    QTemporaryDir dist;
    QProcess package;
    package.setProcessChannelMode(QProcess::MergedChannels);
    package.start(TOVRIN_SOURCE_DIR "/scripts/package-server.sh",
                  {"--build-dir", TOVRIN_BUILD_DIR, "--no-build", "--out", dist.path()});
    QVERIFY(package.waitForFinished(120000));
    const QByteArray said = package.readAll();
    QVERIFY2(package.exitCode() == 0, said.constData());
    // The script prints the package's path as its last line. trimmed() has to come first, or the
    // final line break would make the last element of the split empty.
    const QString deb = QString::fromUtf8(said.trimmed().split('\n').last());
    QVERIFY2(deb.endsWith("_amd64.deb") && QFileInfo(deb).fileName().startsWith("tovrin-server_"), qPrintable(deb));

    // Returns the program's output and errors together and drops the exit status, so a tool that
    // fails shows up as expected text that is missing.
    auto run = [](const QString &program, const QStringList &arguments) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        process.waitForFinished(60000);
        return process.readAll();
    };
    const QByteArray info = run("dpkg-deb", {"--info", deb});
    QVERIFY(info.contains(" Package: tovrin-server\n"));
    for (const char *library : {"libcurl4", "libpq5", "libsqlite3-0", "libsystemd0"})
        QVERIFY2(info.contains(library), library);
    QVERIFY(run("dpkg-deb", {"--field", deb, "Package"}).startsWith("tovrin-server"));
    const QByteArray contents = run("dpkg-deb", {"--contents", deb});
    QVERIFY(contents.contains("./usr/bin/tovrin-server\n"));
    QVERIFY(contents.contains("./lib/systemd/system/tovrin-server.service\n"));
    // The settings file can hold keys, so it must be root's and closed to other users. The size
    // and date differ between builds, which is why this is a pattern and not a plain search.
    QVERIFY(QRegularExpression(R"(-rw-r----- root/root +\d+ [^\n]* \./etc/tovrin-server/env\n)")
                .match(QString::fromUtf8(contents))
                .hasMatch());

    QTemporaryDir tree;
    QCOMPARE(QProcess::execute("dpkg-deb", {"-R", deb, tree.path()}), 0);
    QFile conffiles(tree.filePath("DEBIAN/conffiles"));
    QVERIFY(conffiles.open(QIODevice::ReadOnly));
    // The exact comparison also rules out further entries. dpkg treats a file listed here as the
    // operator's: an upgrade doesn't silently overwrite their changes.
    QCOMPARE(conffiles.readAll(), QByteArray("/etc/tovrin-server/env\n"));
    QFile unit(tree.filePath("lib/systemd/system/tovrin-server.service"));
    QVERIFY(unit.open(QIODevice::ReadOnly));
    const QByteArray text = unit.readAll();
    // These lines have to match how the server behaves: Type=notify relies on the READY=1 message,
    // and status 2 is its exit for refused settings or a port already taken.
    for (const char *line : {"Type=notify\n", "RestartPreventExitStatus=2\n", "ExecStart=/usr/bin/tovrin-server\n",
                             "StateDirectory=tovrin-server\n", "DynamicUser=yes\n"})
        QVERIFY2(text.contains(line), line);
    // Rates the unit file itself, without installing or starting it. The scale runs from 0 to 10
    // and lower means more confined, so dropping a sandbox option from the unit can push the
    // result over 2.0.
    const QByteArray security = run("systemd-analyze", {"security", "--offline=yes", unit.fileName()});
    const QRegularExpressionMatch exposure =
        QRegularExpression(R"(Overall exposure level for \S+: (\d+\.\d))").match(QString::fromUtf8(security));
    QVERIFY2(exposure.hasMatch(), security.constData());
    QVERIFY2(exposure.captured(1).toDouble() <= 2.0, qPrintable(exposure.captured(0)));
}

// Readiness through the notify socket systemd gives a Type=notify service.
void TestOperations::tellsSystemdWhenReadyAndStopping()
{
    QTemporaryDir dir;
    const QByteArray path = dir.filePath("notify").toUtf8();
    // The test takes systemd's place. With a datagram socket one recv() returns one whole message,
    // and binding it before the server starts means that READY=1 can't be missed.
    const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    QVERIFY(socket >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    QCOMPARE(::bind(socket, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Without a receive time-out a server that never sends a message would hang the test. After 10
    // seconds recv() fails, next() returns an empty array and the comparison reports it.
    const timeval wait{10, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    auto next = [&] {
        char buffer[256];
        const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        return n > 0 ? QByteArray(buffer, int(n)) : QByteArray();
    };

    Server server({{"NOTIFY_SOCKET", QString::fromUtf8(path)}});
    QVERIFY(server.process.start());
    QCOMPARE(next(), QByteArray("READY=1"));
    QCOMPARE(::kill(pid_t(server.process.processId()), SIGTERM), 0);
    // Messages are read in the order they were sent, so this also shows that nothing else was sent
    // between READY=1 and STOPPING=1.
    QCOMPARE(next(), QByteArray("STOPPING=1"));
    QCOMPARE(server.process.waitForExit(), 0);
    ::close(socket);
}

QTEST_GUILESS_MAIN(TestOperations)
#include "test_operations.moc"
