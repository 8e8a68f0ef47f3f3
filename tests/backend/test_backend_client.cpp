#include "backend/BackendClient.h"
#include "backend/Config.h"
#include "backend/Keychain.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestUtil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTest>
#include <QThread>

#include <cmath>

using Script = LoopbackHttpServer::Script;
using Kind = BackendError::Kind;

Q_DECLARE_METATYPE(Script)
Q_DECLARE_METATYPE(BackendError::Kind)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<QStringList>)

// Request core and the small endpoints, against a loopback server through Qt's network stack
// and the real Secret Service of the test environment.
class BackendClientTest : public QObject {
    Q_OBJECT

    LoopbackHttpServer server;
    BackendClient client;
    qsizetype seen = 0;

    // Requests that arrived since init().
    QList<LoopbackHttpServer::Request> newRequests() const { return server.requests().mid(seen); }

    static void useServer(const QUrl &url) { qputenv("TOVRIN_SERVER", url.toEncoded()); }

    // A port nothing listens on.
    static quint16 closedPort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }

private Q_SLOTS:
    void init()
    {
        useServer(server.url());
        qunsetenv("TOVRIN_TOKEN");
        Keychain::remove();
        server.clearRoutes();
        seen = server.requests().size();
    }

    void cleanupTestCase() { Keychain::remove(); }

    void requestsCarryExactlyTheThreeLowerCaseHeaders()
    {
        qputenv("TOVRIN_TOKEN", "tok-123");
        server.routeJson("GET", "/stt-token", 200, R"({"token":"s"})");
        server.routeJson("POST", "/auth/start", 200, "{}");
        QVERIFY(TestUtil::await(client.speechToken())->ok());
        QVERIFY(TestUtil::await(client.startLogin(QStringLiteral("a@b.c")))->ok());

        const auto requests = newRequests();
        QCOMPARE(requests.size(), 2);
        for (const auto &request : requests) {
            QCOMPARE(request.headerCount("content-type"), 1);
            QCOMPARE(request.header("content-type"), QByteArray("application/json"));
            QCOMPARE(request.headerCount("user-agent"), 1);
            QCOMPARE(request.header("user-agent"), "Tovrin/" + Config::appVersion().toUtf8());
            QVERIFY2(request.rawHead.contains("\r\ncontent-type: application/json\r\n"), request.rawHead);
            QVERIFY2(request.rawHead.contains("\r\nuser-agent: Tovrin/"), request.rawHead);
        }
        QCOMPARE(requests[0].method, QByteArray("GET"));
        QCOMPARE(requests[0].header("authorization"), QByteArray("Bearer tok-123"));
        QVERIFY2(requests[0].rawHead.contains("\r\nauthorization: Bearer tok-123"), requests[0].rawHead);
        QCOMPARE(requests[1].method, QByteArray("POST"));
        QCOMPARE(requests[1].headerCount("authorization"), 0); // sign-in is not authenticated
    }

    void tokenComesFromTheEnvironmentEvenEmptyElseTheKeychain()
    {
        server.routeJson("GET", "/stt-token", 200, R"({"token":"s"})");

        Keychain::save(QStringLiteral("stored"));
        QVERIFY(client.isSignedIn());
        QVERIFY(TestUtil::await(client.speechToken())->ok());

        qputenv("TOVRIN_TOKEN", "");
        QCOMPARE(client.token(), std::optional<QString>(QString()));
        QVERIFY(client.isSignedIn());
        QVERIFY(TestUtil::await(client.speechToken())->ok());

        const auto requests = newRequests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[0].header("authorization"), QByteArray("Bearer stored"));
        QVERIFY2(requests[1].rawHead.contains("\r\nauthorization: Bearer \r\n") ||
                     requests[1].rawHead.endsWith("\r\nauthorization: Bearer "),
                 requests[1].rawHead);
    }

    // One definition of a usable token serves both the signed-in state and every request.
    void aTokenThatWouldBreakTheHeaderCountsAsNone_data()
    {
        QTest::addColumn<QByteArray>("environmentToken"); // null: unset
        QTest::addColumn<QString>("storedToken");         // null: none
        QTest::addColumn<bool>("usable");
        QTest::newRow("CR LF in TOVRIN_TOKEN") << QByteArray("abc\r\nx-injected: 1") << QString() << false;
        QTest::newRow("CR in TOVRIN_TOKEN") << QByteArray("abc\rdef") << QString() << false;
        QTest::newRow("escape in TOVRIN_TOKEN") << QByteArray("abc\x1b[2Jdef") << QString() << false;
        QTest::newRow("LF in the stored token") << QByteArray() << QStringLiteral("abc\ndef") << false;
        QTest::newRow("DEL in the stored token") << QByteArray() << QStringLiteral("abc\x7f") << false;
        QTest::newRow("tab and spaces are fine") << QByteArray("a\tb c") << QString() << true;
        QTest::newRow("non-ASCII is fine") << QByteArray() << QStringLiteral("jeton-é") << true;
    }

    void aTokenThatWouldBreakTheHeaderCountsAsNone()
    {
        QFETCH(QByteArray, environmentToken);
        QFETCH(QString, storedToken);
        QFETCH(bool, usable);
        if (!environmentToken.isNull())
            qputenv("TOVRIN_TOKEN", environmentToken);
        if (!storedToken.isNull())
            Keychain::save(storedToken);
        server.routeJson("GET", "/me", 200, R"({"email":"a@b.c","minutesUsed":1,"minutesLimit":9})");

        QCOMPARE(client.isSignedIn(), usable);
        QCOMPARE(client.token().has_value(), usable);
        const auto account = TestUtil::await(client.account());
        QCOMPARE(account->ok(), usable);
        QCOMPARE(newRequests().size(), usable ? 1 : 0);
        if (!usable)
            QCOMPARE(account->error(), BackendError::signedOut());
    }

    // The bearer token is for our server only: a redirect elsewhere (another port is another
    // origin) must not carry it there.
    void redirectToAnotherOriginNeverCarriesTheToken()
    {
        LoopbackHttpServer elsewhere;
        elsewhere.routeJson("GET", "/stt-token", 200, R"({"token":"from elsewhere"})");
        qputenv("TOVRIN_TOKEN", "secret-token");
        server.route("GET", "/stt-token",
                     Script().head(307, {{"location", elsewhere.url().toEncoded() + "/stt-token"}},
                                   LoopbackHttpServer::Framing::Length));
        const auto result = TestUtil::await(client.speechToken());
        QCOMPARE(result->error(), BackendError::server(QStringLiteral("Tovrin's server returned an error (307).")));
        for (const auto &request : elsewhere.requests())
            QVERIFY2(!request.rawHead.contains("secret-token"), request.rawHead.constData());
    }

    void redirectWithinTheServerIsFollowed()
    {
        qputenv("TOVRIN_TOKEN", "t");
        server.route("GET", "/stt-token",
                     Script().head(308, {{"location", "/v2/stt-token"}}, LoopbackHttpServer::Framing::Length));
        server.routeJson("GET", "/v2/stt-token", 200, R"({"token":"moved"})");
        QCOMPARE(TestUtil::await(client.speechToken())->value().token, QStringLiteral("moved"));
        QCOMPARE(server.requests("/v2/stt-token").last().header("authorization"), QByteArray("Bearer t"));
    }

    void pathIsAppendedToTheBaseURL_data()
    {
        QTest::addColumn<QString>("basePath");
        QTest::addColumn<QByteArray>("requested");
        QTest::newRow("no path") << "" << QByteArray("/me");
        QTest::newRow("slash") << "/" << QByteArray("/me");
        QTest::newRow("base path") << "/api" << QByteArray("/api/me");
        QTest::newRow("base path with slash") << "/api/" << QByteArray("/api/me");
    }

    void pathIsAppendedToTheBaseURL()
    {
        QFETCH(QString, basePath);
        QFETCH(QByteArray, requested);
        qputenv("TOVRIN_TOKEN", "t");
        useServer(QUrl(server.url().toString() + basePath));
        TestUtil::await(client.account());
        QCOMPARE(newRequests().size(), 1);
        QCOMPARE(newRequests()[0].path, requested);
    }

    void failuresBecomeTheUserFacingErrors_data()
    {
        QTest::addColumn<Script>("script");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("description");
        const QString cantReach = QStringLiteral("Can't reach Tovrin. Check your internet connection.");

        const QString noResponse = QStringLiteral("No response from Tovrin.");

        QTest::newRow("cut mid-body") << Script().raw("HTTP/1.1 200 OK\r\ncontent-length: 40\r\n\r\n{\"to").cut()
                                      << Kind::Network << cantReach;
        QTest::newRow("cut mid-chunk") << Script().head(200).body("{\"to").cut() << Kind::Network << cantReach;
        QTest::newRow("not HTTP") << Script().raw("SSH-2.0-OpenSSH_9.2\r\n").delay(50).cut() << Kind::Network
                                  << noResponse;
        QTest::newRow("binary garbage") << Script().raw(QByteArray("\x16\x03\x01\x00\xa5\x01\0\0", 8)).cut()
                                        << Kind::Network << noResponse;
        QTest::newRow("closed without a word") << Script().cut() << Kind::Network << noResponse;
        QTest::newRow("401") << Script::json(401, R"({"error":"expired"})") << Kind::SignedOut
                             << QStringLiteral("Please sign in again.");
        QTest::newRow("500 with error body") << Script::json(500, R"({"error":"Database is down.","code":7})")
                                             << Kind::Server << QStringLiteral("Database is down.");
        QTest::newRow("429 with error body")
            << Script::json(429, R"({"error":"Slow down."})") << Kind::Server << QStringLiteral("Slow down.");
        QTest::newRow("500 with HTML") << Script().head(500, {{"content-type", "text/html"}}).body("<h1>oops</h1>")
                                       << Kind::Server << QStringLiteral("Tovrin's server returned an error (500).");
        QTest::newRow("502 empty") << Script().head(502, {}, LoopbackHttpServer::Framing::Length) << Kind::Server
                                   << QStringLiteral("Tovrin's server returned an error (502).");
        QTest::newRow("error not text") << Script::json(400, R"({"error":{"why":"no"}})") << Kind::Server
                                        << QStringLiteral("Tovrin's server returned an error (400).");
        QTest::newRow("JSON array") << Script::json(403, R"(["error"])") << Kind::Server
                                    << QStringLiteral("Tovrin's server returned an error (403).");
        // Only the start of an error body is kept: past 64 KB this one no longer reads as JSON.
        QTest::newRow("error body past 64 KB")
            << Script::json(500, R"({"error":"Kept.","pad":")" + QByteArray(64 * 1024, 'p') + R"("})")
            << Kind::Server << QStringLiteral("Tovrin's server returned an error (500).");
        QTest::newRow("error body within 64 KB")
            << Script::json(500, R"({"error":"Kept.","pad":")" + QByteArray(60 * 1024, 'p') + R"("})")
            << Kind::Server << QStringLiteral("Kept.");
        QTest::newRow("error body cut") << Script().head(503).body("{\"error\":\"Busy").cut() << Kind::Server
                                        << QStringLiteral("Tovrin's server returned an error (503).");
    }

    void failuresBecomeTheUserFacingErrors()
    {
        QFETCH(Script, script);
        QFETCH(Kind, kind);
        QFETCH(QString, description);
        qputenv("TOVRIN_TOKEN", "t");
        server.route("GET", "/stt-token", script);

        const auto result = TestUtil::await(client.speechToken());
        QVERIFY(result);
        QVERIFY(!result->ok());
        QCOMPARE(result->error().kind(), kind);
        QCOMPARE(result->error().errorDescription(), description);
    }

    // No peer was ever reached: nothing listens, or the scheme is not one the client speaks.
    void noConnectionCannotReach_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("refused") << "http";
        QTest::newRow("unsupported scheme") << "ftp";
    }

    void noConnectionCannotReach()
    {
        QFETCH(QString, scheme);
        qputenv("TOVRIN_TOKEN", "t");
        useServer(QUrl(QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(closedPort())));
        const auto result = TestUtil::await(client.account());
        QCOMPARE(result->error(),
                 BackendError::network(QStringLiteral("Can't reach Tovrin. Check your internet connection.")));
    }

    void noTokenFailsBeforeSending()
    {
        const auto account = TestUtil::await(client.account());
        const auto speech = TestUtil::await(client.speechToken());
        QCOMPARE(account->error(), BackendError::signedOut());
        QCOMPARE(speech->error(), BackendError::signedOut());
        QVERIFY(!client.isSignedIn());
        QVERIFY(newRequests().isEmpty());
    }

    void unauthorizedDeletesTheStoredTokenEvenForUnauthenticatedCalls_data()
    {
        QTest::addColumn<bool>("environmentToken");
        QTest::newRow("token from keychain") << false;
        QTest::newRow("token from TOVRIN_TOKEN") << true;
    }

    void unauthorizedDeletesTheStoredTokenEvenForUnauthenticatedCalls()
    {
        QFETCH(bool, environmentToken);
        if (environmentToken)
            qputenv("TOVRIN_TOKEN", "env");
        Keychain::save(QStringLiteral("stored"));
        server.routeJson("POST", "/auth/verify", 401, R"({"error":"Wrong code."})");

        const auto result = TestUtil::await(client.verifyLogin(QStringLiteral("a@b.c"), QStringLiteral("123456")));
        QCOMPARE(result->error(), BackendError::signedOut());
        QCOMPARE(result->error().errorDescription(), QStringLiteral("Please sign in again."));
        QCOMPARE(Keychain::load(), std::nullopt);
    }

    void startLoginReturnsTheCodeAndNeverFailsOnDecoding_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<std::optional<QString>>("code");
        QTest::newRow("code") << QByteArray(R"({"devCode":"042917","other":1})") << std::optional<QString>("042917");
        QTest::newRow("empty body") << QByteArray() << std::optional<QString>();
        QTest::newRow("no code") << QByteArray("{}") << std::optional<QString>();
        QTest::newRow("null code") << QByteArray(R"({"devCode":null})") << std::optional<QString>();
        QTest::newRow("number code") << QByteArray(R"({"devCode":42917})") << std::optional<QString>();
        QTest::newRow("not JSON") << QByteArray("ok") << std::optional<QString>();
    }

    void startLoginReturnsTheCodeAndNeverFailsOnDecoding()
    {
        QFETCH(QByteArray, body);
        QFETCH(std::optional<QString>, code);
        server.routeJson("POST", "/auth/start", 200, body);

        const auto result = TestUtil::await(client.startLogin(QStringLiteral(" Someone@Example.com ")));
        QVERIFY(result->ok());
        QCOMPARE(result->value(), code);
        QCOMPARE(newRequests().size(), 1);
        QCOMPARE(newRequests()[0].json(), QJsonObject({{"email", " Someone@Example.com "}}));
    }

    void verifyLoginStoresTheTokenOnlyFromACompleteAnswer_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::newRow("complete") << QByteArray(R"({"token":"session-9","email":"a@b.c"})") << true;
        QTest::newRow("no email") << QByteArray(R"({"token":"session-9"})") << false;
        QTest::newRow("token not text") << QByteArray(R"({"token":9,"email":"a@b.c"})") << false;
        QTest::newRow("empty body") << QByteArray() << false;
    }

    void verifyLoginStoresTheTokenOnlyFromACompleteAnswer()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        server.routeJson("POST", "/auth/verify", 200, body);

        const auto result = TestUtil::await(client.verifyLogin(QStringLiteral("a@b.c"), QStringLiteral("123456")));
        QCOMPARE(result->ok(), ok);
        QCOMPARE(newRequests()[0].json(), QJsonObject({{"email", "a@b.c"}, {"code", "123456"}}));
        if (ok) {
            QCOMPARE(Keychain::load(), std::optional<QString>("session-9"));
            QVERIFY(client.isSignedIn());
        } else {
            QCOMPARE(result->error().kind(), Kind::Other);
            QVERIFY(!result->error().errorDescription().isEmpty());
            QCOMPARE(Keychain::load(), std::nullopt);
        }
    }

    void accountDecodesAllThreeMembers_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::newRow("complete") << QByteArray(R"({"email":"a@b.c","minutesUsed":12,"minutesLimit":600,"plan":"x"})")
                                  << true;
        QTest::newRow("minutesUsed text")
            << QByteArray(R"({"email":"a@b.c","minutesUsed":"12","minutesLimit":600})") << false;
        QTest::newRow("minutesUsed fraction")
            << QByteArray(R"({"email":"a@b.c","minutesUsed":1.5,"minutesLimit":600})") << false;
        QTest::newRow("no limit") << QByteArray(R"({"email":"a@b.c","minutesUsed":12})") << false;
        QTest::newRow("email null") << QByteArray(R"({"email":null,"minutesUsed":12,"minutesLimit":600})") << false;
        QTest::newRow("array") << QByteArray("[]") << false;
    }

    void accountDecodesAllThreeMembers()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        qputenv("TOVRIN_TOKEN", "t");
        server.routeJson("GET", "/me", 200, body);

        const auto result = TestUtil::await(client.account());
        QCOMPARE(result->ok(), ok);
        if (ok) {
            QCOMPARE(result->value().email, QStringLiteral("a@b.c"));
            QCOMPARE(result->value().minutesUsed, 12);
            QCOMPARE(result->value().minutesLimit, 600);
        } else {
            QCOMPARE(result->error().kind(), Kind::Other);
        }
    }

    void speechTokenReturnsTheTokenOrADecodingError()
    {
        qputenv("TOVRIN_TOKEN", "t");
        server.routeJson("GET", "/stt-token", 200, R"({"token":"dg-abc","expiresIn":30})");
        server.routeJson("GET", "/stt-token", 200, R"({"key":"dg-abc"})");
        const auto good = TestUtil::await(client.speechToken());
        QCOMPARE(good->value().token, QStringLiteral("dg-abc"));
        const auto bad = TestUtil::await(client.speechToken());
        QCOMPARE(bad->error().kind(), Kind::Other);
    }

    // A speech address from the server is used only when it is the server itself: its host and
    // port, ws for http (this loopback server is http). Anything else keeps the stream's own.
    void speechTokenTakesOnlyThisServersOwnSpeechAddress_data()
    {
        QTest::addColumn<QString>("offered"); // %1: this server's port
        QTest::addColumn<QString>("speechUrl"); // TOVRIN_SPEECH_URL, empty for unset
        QTest::addColumn<bool>("used");
        QTest::newRow("this server") << "ws://127.0.0.1:%1" << "" << true;
        QTest::newRow("this server, trailing slash") << "ws://127.0.0.1:%1/" << "" << true;
        QTest::newRow("other host") << "ws://127.0.0.2:%1" << "" << false;
        QTest::newRow("other host by name") << "ws://speech.example.com:%1" << "" << false;
        QTest::newRow("other port") << "ws://127.0.0.1:1" << "" << false;
        QTest::newRow("no port (80)") << "ws://127.0.0.1" << "" << false;
        QTest::newRow("wss for an http server") << "wss://127.0.0.1:%1" << "" << false;
        QTest::newRow("http scheme") << "http://127.0.0.1:%1" << "" << false;
        QTest::newRow("user info") << "ws://someone@127.0.0.1:%1" << "" << false;
        QTest::newRow("a path") << "ws://127.0.0.1:%1/elsewhere" << "" << false;
        QTest::newRow("not a URL") << "::::" << "" << false;
        QTest::newRow("missing") << "" << "" << false;
        QTest::newRow("TOVRIN_SPEECH_URL overrides") << "ws://127.0.0.1:%1" << "ws://127.0.0.1:9" << false;
    }

    void speechTokenTakesOnlyThisServersOwnSpeechAddress()
    {
        QFETCH(QString, offered);
        QFETCH(QString, speechUrl);
        QFETCH(bool, used);
        qputenv("TOVRIN_TOKEN", "t");
        if (!speechUrl.isEmpty())
            qputenv("TOVRIN_SPEECH_URL", speechUrl.toUtf8());
        const auto restore = qScopeGuard([] { qunsetenv("TOVRIN_SPEECH_URL"); });
        const QString url = offered.arg(server.url().port());
        QJsonObject body{{"token", "local-1"}, {"languages", QJsonArray{"en"}}};
        if (!offered.isEmpty())
            body["url"] = url;
        server.routeJson("GET", "/stt-token", 200, QJsonDocument(body).toJson());
        const auto grant = TestUtil::await(client.speechToken());
        QVERIFY(grant && grant->ok());
        QCOMPARE(grant->value().token, QStringLiteral("local-1"));
        const QUrl expected = used ? QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(server.url().port())) : QUrl();
        QCOMPARE(grant->value().serviceBase, expected);
        // The recogniser's languages come with its address, and only with it.
        QCOMPARE(grant->value().languages, used ? std::optional(QStringList{"en"}) : std::nullopt);
    }

    // The languages of the server's own recogniser: short texts kept in order, the rest skipped;
    // anything but a list names none.
    void speechTokenNamesTheRecognisersLanguages_data()
    {
        QTest::addColumn<QJsonValue>("languages"); // undefined: absent
        QTest::addColumn<std::optional<QStringList>>("expected");
        QTest::newRow("one") << QJsonValue(QJsonArray{"en"}) << std::optional(QStringList{"en"});
        QTest::newRow("two") << QJsonValue(QJsonArray{"en", "es"}) << std::optional(QStringList{"en", "es"});
        QTest::newRow("odd entries skipped")
            << QJsonValue(QJsonArray{"en", 5, "", QString(40, QLatin1Char('x')), QJsonObject{}, "de"})
            << std::optional(QStringList{"en", "de"});
        QTest::newRow("empty list") << QJsonValue(QJsonArray{}) << std::optional(QStringList{});
        QTest::newRow("not a list") << QJsonValue("en") << std::optional<QStringList>();
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << std::optional<QStringList>();
    }

    void speechTokenNamesTheRecognisersLanguages()
    {
        QFETCH(QJsonValue, languages);
        QFETCH(std::optional<QStringList>, expected);
        qputenv("TOVRIN_TOKEN", "t");
        QJsonObject body{{"token", "local-1"}, {"url", QStringLiteral("ws://127.0.0.1:%1").arg(server.url().port())}};
        if (!languages.isUndefined())
            body["languages"] = languages;
        server.routeJson("GET", "/stt-token", 200, QJsonDocument(body).toJson());
        const auto grant = TestUtil::await(client.speechToken());
        QVERIFY(grant && grant->ok());
        QCOMPARE(grant->value().languages, expected);
    }

    void signOutAlwaysEndsSignedOutLocally_data()
    {
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<int>("status");
        QTest::newRow("server agrees") << true << 200;
        QTest::newRow("server fails") << true << 500;
        QTest::newRow("server unreachable") << false << 0;
    }

    void signOutAlwaysEndsSignedOutLocally()
    {
        QFETCH(bool, reachable);
        QFETCH(int, status);
        Keychain::save(QStringLiteral("stored"));
        server.routeJson("POST", "/auth/signout", status, "{}");
        if (!reachable)
            useServer(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort())));

        QVERIFY(TestUtil::await(client.signOut()));
        QCOMPARE(Keychain::load(), std::nullopt);
        QVERIFY(!client.isSignedIn());
        if (reachable) {
            QCOMPARE(newRequests().size(), 1);
            QCOMPARE(newRequests()[0].header("authorization"), QByteArray("Bearer stored"));
        }
    }

    void signOutWithoutTokenSendsNothing()
    {
        server.routeJson("POST", "/auth/signout", 200, "{}");
        QVERIFY(TestUtil::await(client.signOut()));
        QVERIFY(newRequests().isEmpty());
    }

    void reportUsageSendsWholeSecondsAndMore_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QByteArray>("body"); // empty: nothing is sent
        QTest::newRow("0.6") << 0.6 << QByteArray();
        QTest::newRow("0.999") << 0.999 << QByteArray();
        QTest::newRow("NaN") << std::nan("") << QByteArray();
        QTest::newRow("1.0") << 1.0 << QByteArray(R"({"sttSeconds":1})");
        QTest::newRow("12.5") << 12.5 << QByteArray(R"({"sttSeconds":12.5})");
        QTest::newRow("61.25") << 61.25 << QByteArray(R"({"sttSeconds":61.25})");
    }

    void reportUsageSendsWholeSecondsAndMore()
    {
        QFETCH(double, seconds);
        QFETCH(QByteArray, body);
        qputenv("TOVRIN_TOKEN", "t");
        server.routeJson("POST", "/usage", 204, "");

        QVERIFY(TestUtil::await(client.reportUsage(seconds)));
        QVERIFY(TestUtil::await(client.reportUsage(2.0))); // a marker: everything before it has arrived
        QList<QByteArray> bodies;
        for (const auto &request : newRequests())
            bodies << request.body;
        QList<QByteArray> expected;
        if (!body.isEmpty())
            expected << body;
        expected << QByteArray(R"({"sttSeconds":2})");
        QCOMPARE(bodies, expected);
    }

    void reportUsageIgnoresEveryFailure()
    {
        server.routeJson("POST", "/usage", 500, "{}");
        QVERIFY(TestUtil::await(client.reportUsage(5))); // no token
        qputenv("TOVRIN_TOKEN", "t");
        QVERIFY(TestUtil::await(client.reportUsage(5))); // error status
        QCOMPARE(newRequests().size(), 1);
    }

    // A peer that takes a POST and drops the connection without answering must not get it again:
    // a second /usage counts minutes twice, a second /auth/start mails a second code.
    void postsAreSentAtMostOnce_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<Script>("script");
        const QByteArray paths[] = {"/usage", "/auth/start", "/auth/verify", "/auth/signout"};
        for (const QByteArray &path : paths) {
            QTest::addRow("%s, closed without a word", path.constData()) << path << Script().cut();
            QTest::addRow("%s, closed after a pause", path.constData()) << path << Script().delay(50).cut();
            QTest::addRow("%s, not HTTP", path.constData()) << path << Script().raw("SSH-2.0-x\r\n").delay(30).cut();
            QTest::addRow("%s, not HTTP, closed at once", path.constData())
                << path << Script().raw("SSH-2.0-x\r\n").cut();
        }
    }

    void postsAreSentAtMostOnce()
    {
        QFETCH(QByteArray, path);
        QFETCH(Script, script);
        qputenv("TOVRIN_TOKEN", "t");
        server.route("POST", path, script);
        // A client of its own: Qt's connections remember earlier failures and stop retrying.
        BackendClient client;
        const QString email = QStringLiteral("a@b.c");
        if (path == "/usage") {
            QVERIFY(TestUtil::await(client.reportUsage(30)));
        } else if (path == "/auth/start") {
            QCOMPARE(TestUtil::await(client.startLogin(email))->error(),
                     BackendError::network(QStringLiteral("No response from Tovrin.")));
        } else if (path == "/auth/verify") {
            QCOMPARE(TestUtil::await(client.verifyLogin(email, QStringLiteral("1")))->error(),
                     BackendError::network(QStringLiteral("No response from Tovrin.")));
        } else {
            QVERIFY(TestUtil::await(client.signOut()));
        }
        // Give a repeat the time it would take to arrive.
        QTest::qWait(300);
        QCOMPARE(newRequests().size(), 1);
        QCOMPARE(newRequests()[0].path, path);
    }

    void callsFromAnotherThreadResolveOnTheClientsThread()
    {
        qputenv("TOVRIN_TOKEN", "t");
        server.routeJson("GET", "/stt-token", 200, R"({"token":"from-thread"})");
        QFuture<Result<SpeechGrant>> future;
        QThread *worker = QThread::create([&] { future = client.speechToken(); });
        worker->start();
        QVERIFY(worker->wait(5000));
        delete worker;

        QThread *resolvedOn = nullptr;
        auto seenThread = future.then([&](const Result<SpeechGrant> &r) {
            resolvedOn = QThread::currentThread();
            return r;
        });
        QCOMPARE(TestUtil::await(seenThread)->value(), QStringLiteral("from-thread"));
        QCOMPARE(resolvedOn, client.thread());
    }
};

QTEST_GUILESS_MAIN(BackendClientTest)
#include "test_backend_client.moc"
