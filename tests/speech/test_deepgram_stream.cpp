#include "speech/DeepgramStream.h"
#include "speech/StreamTestUtil.h"
#include "support/LoopbackSpeechService.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTcpServer>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

using namespace std::chrono_literals;
using namespace StreamTestUtil;
using Mode = LoopbackSpeechService::HandshakeMode;
using Frame = LoopbackSpeechService::Frame;

Q_DECLARE_METATYPE(std::optional<QStringList>)

namespace {

const QString connected = QStringLiteral("connected");
QString failed(const QString &message)
{
    return QStringLiteral("failed:") + message;
}

std::unique_ptr<DeepgramStream> makeStream(const TokenSource &tokens, const QUrl &base, EventLog &log,
                                           std::chrono::milliseconds retryUnit = 10ms)
{
    auto stream = std::make_unique<DeepgramStream>(QStringLiteral("test"), tokens.provider(), base);
    stream->setRetryUnit(retryUnit);
    log.attach(*stream);
    return stream;
}

QByteArray chunk(char fill, int bytes = 3200)
{
    return QByteArray(bytes, fill);
}

// Absence can only be shown by giving the stream time to do the wrong thing. Every retry in these
// tests waits 10 ms or less, so this window is many times what a mistaken attempt would need.
void letPendingWorkRun()
{
    QTest::qWait(300);
}

// A loopback port that nothing listens on.
QUrl closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port));
}

} // namespace

class TestDeepgramStream : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void serviceAddress_data();
    void serviceAddress();
    void requestOnTheWire_data();
    void requestOnTheWire();
    void languageInTheQuery_data();
    void languageInTheQuery();
    void tokenThatWouldSplitTheHeaderIsNeverSent();
    void resultsBecomeEvents();
    void audioOnlyWhileOpen();
    void stopClosesPolitely();
    void noEventAfterStop_data();
    void noEventAfterStop();
    void stopWaitsForTheEventBeingDelivered();
    void reconnectsAfterConnectionLoss_data();
    void reconnectsAfterConnectionLoss();
    void retryWaitsDoubleUpTo16AndResetOnOpen();
    void connectionFailuresRetry_data();
    void connectionFailuresRetry();
    void tokenFailures_data();
    void tokenFailures();
    void replacedSocketCompletionsIgnored();
    void concurrentSendWhileReconnecting();
    void audioHeldAcrossAReconnect();
    void heldAudioKeepsTheNewestTenSeconds();
    void destroyInAnyState_data();
    void destroyInAnyState();
};

void TestDeepgramStream::serviceAddress_data()
{
    QTest::addColumn<QByteArray>("environment"); // null: unset
    QTest::addColumn<QString>("base");

    const QString fallback = QStringLiteral("wss://api.deepgram.com");
    QTest::newRow("unset") << QByteArray() << fallback;
    QTest::newRow("empty") << QByteArray("") << fallback;
    QTest::newRow("loopback") << QByteArray("ws://127.0.0.1:9000") << "ws://127.0.0.1:9000";
    QTest::newRow("secure gateway") << QByteArray("wss://speech.internal.example") << "wss://speech.internal.example";
    QTest::newRow("path, query, user dropped")
        << QByteArray("wss://u:p@gw.example:8443/proxy/v2?x=1#f") << "wss://gw.example:8443";
    QTest::newRow("ipv6") << QByteArray("ws://[::1]:9000") << "ws://[::1]:9000";
    QTest::newRow("http scheme") << QByteArray("http://127.0.0.1:9000") << fallback;
    QTest::newRow("no host") << QByteArray("ws:///v1/listen") << fallback;
    QTest::newRow("not a url") << QByteArray("ws://bad host:99999") << fallback;
}

// TOVRIN_SPEECH_URL replaces scheme, host and port; path and query never change.
void TestDeepgramStream::serviceAddress()
{
    QFETCH(QByteArray, environment);
    QFETCH(QString, base);
    if (environment.isNull())
        qunsetenv("TOVRIN_SPEECH_URL");
    else
        qputenv("TOVRIN_SPEECH_URL", environment);
    const QUrl actual = DeepgramStream::defaultServiceBase();
    qunsetenv("TOVRIN_SPEECH_URL");

    QCOMPARE(actual.toString(), base);
    QCOMPARE(DeepgramStream::listenURL(actual).toString(QUrl::FullyEncoded),
             base + QStringLiteral("/v1/listen?") + QString::fromLatin1(LoopbackSpeechService::expectedQuery));
}

void TestDeepgramStream::requestOnTheWire_data()
{
    QTest::addColumn<QString>("token");
    QTest::newRow("plain") << QStringLiteral("speech-token");
    QTest::newRow("jwt-like") << QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln+/A=");
    QTest::newRow("inner space") << QStringLiteral("two words");
    QTest::newRow("non-ascii") << QString::fromUtf8("t\xc3\xb6k\xe2\x82\xac"
                                                    "n");
}

// The handshake carries exactly the fixed path and query, the bearer token unchanged, and no
// header of ours beyond Authorization: no Origin, no subprotocol.
void TestDeepgramStream::requestOnTheWire()
{
    QFETCH(QString, token);
    LoopbackSpeechService service;
    service.setToken(token.toUtf8());
    EventLog log;
    TokenSource tokens({Result<SpeechGrant>(token)});
    auto stream = makeStream(tokens, service.url(), log);
    stream->start();

    QTRY_COMPARE(log.events(), QStringList{connected});
    QCOMPARE(service.requests().size(), 1);
    const LoopbackSpeechService::Request request = service.requests().first();
    QCOMPARE(request.status, 101);
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.target, "/v1/listen?" + LoopbackSpeechService::expectedQuery);
    QCOMPARE(request.header("Authorization"), "Bearer " + token.toUtf8());
    QCOMPARE(request.header("Host"), QByteArray("127.0.0.1:") + QByteArray::number(service.url().port()));
    QByteArrayList names = request.headerNames();
    std::sort(names.begin(), names.end());
    QCOMPARE(names, (QByteArrayList{"authorization", "connection", "host", "sec-websocket-key", "sec-websocket-version",
                                    "upgrade"}));
    QCOMPARE(tokens.calls(), 1);
}

void TestDeepgramStream::languageInTheQuery_data()
{
    QTest::addColumn<QString>("language");           // null: never set
    QTest::addColumn<std::optional<QStringList>>("recognises"); // the grant's languages
    QTest::addColumn<QByteArray>("named");           // what the query must add; empty: nothing at all
    QTest::addColumn<QStringList>("before");         // events before "connected"
    const std::optional<QStringList> any;
    QTest::newRow("never set") << QString() << any << QByteArray() << QStringList();
    QTest::newRow("english") << QStringLiteral("en") << any << QByteArray() << QStringList();
    QTest::newRow("empty") << QStringLiteral("") << any << QByteArray() << QStringList();
    QTest::newRow("spanish") << QStringLiteral("es") << any << QByteArray("es") << QStringList();
    QTest::newRow("chinese") << QStringLiteral("zh") << any << QByteArray("zh") << QStringList();
    QTest::newRow("recogniser has it")
        << QStringLiteral("es") << std::optional(QStringList{"en", "es"}) << QByteArray("es") << QStringList();
    QTest::newRow("recogniser lacks it: english instead, said first")
        << QStringLiteral("es") << std::optional(QStringList{"en"}) << QByteArray()
        << QStringList{"languageUnavailable:es"};
    QTest::newRow("english is never turned down")
        << QStringLiteral("en") << std::optional(QStringList{"de"}) << QByteArray() << QStringList();
}

// English keeps the connection byte for byte; any other language is one more query item, last,
// unless the grant's recogniser has no model for it.
void TestDeepgramStream::languageInTheQuery()
{
    QFETCH(QString, language);
    QFETCH(std::optional<QStringList>, recognises);
    QFETCH(QByteArray, named);
    QFETCH(QStringList, before);
    LoopbackSpeechService service;
    service.expectLanguage(named);
    EventLog log;
    SpeechGrant grant(QStringLiteral("speech-token"));
    grant.languages = recognises;
    TokenSource tokens({Result<SpeechGrant>(grant)});
    auto stream = makeStream(tokens, service.url(), log);
    if (!language.isNull())
        stream->setLanguage(language);
    stream->start();

    QTRY_COMPARE(log.events(), before + QStringList{connected});
    const LoopbackSpeechService::Request request = service.requests().first();
    QCOMPARE(request.status, 101);
    QCOMPARE(request.target, "/v1/listen?" + service.acceptedQuery());
    if (named.isEmpty())
        QCOMPARE(request.query, LoopbackSpeechService::expectedQuery);
}

// A token with a line break would smuggle headers into the request: it is refused like a failed
// attempt, and the next attempt fetches a new token.
void TestDeepgramStream::tokenThatWouldSplitTheHeaderIsNeverSent()
{
    LoopbackSpeechService service;
    EventLog log;
    TokenSource tokens(
        {Result<SpeechGrant>(QStringLiteral("abc\r\nX-Injected: 1")), Result<SpeechGrant>(QStringLiteral("speech-token"))});
    auto stream = makeStream(tokens, service.url(), log);
    stream->start();

    QTRY_COMPARE(log.events(), (QStringList{failed(reconnecting()), connected}));
    QCOMPARE(service.requests().size(), 1);
    QCOMPARE(service.requests().first().header("Authorization"), QByteArray("Bearer speech-token"));
    QVERIFY(service.requests().first().header("X-Injected").isNull());
}

// Service messages reach onEvent in order; other types and binary messages change nothing.
void TestDeepgramStream::resultsBecomeEvents()
{
    LoopbackSpeechService service;
    EventLog log;
    TokenSource tokens;
    auto stream = makeStream(tokens, service.url(), log);
    stream->start();
    QTRY_COMPARE(log.events(), QStringList{connected});

    using S = LoopbackSpeechService;
    for (const QByteArray &message :
         {S::metadata(), S::speechStarted(), S::results("tell me", false, false), QByteArray("not json"),
          S::results("", false, false), S::results("Tell me about yourself.", true, false), S::results("", true, false),
          S::results("Go on.", true, true), S::utteranceEnd()})
        QVERIFY(service.sendText(message));
    QVERIFY(service.sendBinary(QByteArray(64, '\1')));
    QVERIFY(service.sendText(S::utteranceEnd()));

    QTRY_COMPARE(log.events(), (QStringList{connected, "interim:tell me", "final:Tell me about yourself.",
                                            "final:", "FINAL:Go on.", "utteranceEnd", "utteranceEnd"}));
}

// Audio before the connection opens (no token yet, handshake under way) and after stop() is
// dropped, not buffered; while open each chunk goes out unchanged as one binary message.
void TestDeepgramStream::audioOnlyWhileOpen()
{
    LoopbackSpeechService service;
    service.setHandshakeMode(Mode::Stall);
    EventLog log;
    TokenSource tokens = TokenSource::manual();
    auto stream = makeStream(tokens, service.url(), log);

    stream->send(chunk('a')); // idle: dropped
    stream->start();
    QTRY_COMPARE(tokens.calls(), 1);
    stream->send(chunk('b')); // awaiting the token: kept
    tokens.resolve(0, SpeechGrant(QStringLiteral("speech-token")));
    QTRY_COMPARE(service.requests().size(), 1);
    stream->send(chunk('c')); // handshake under way: kept
    service.releaseStalled();
    QTRY_COMPARE(log.events(), QStringList{connected});

    const QByteArray odd = QByteArray::fromHex("00ff7f80") + chunk('d', 1601);
    stream->send(odd);
    stream->send(chunk('e', 2));
    const QList<QByteArray> sent{chunk('b'), chunk('c'), odd, chunk('e', 2)};
    QTRY_COMPARE(service.binaryFrames(), sent);

    stream->stop();
    stream->send(chunk('f')); // stopped: dropped
    QTRY_COMPARE(service.frames(Frame::Kind::Close).size(), 1);
    stream.reset(); // joins the network thread: nothing more can go out
    QCOMPARE(service.binaryFrames(), sent);
}

void TestDeepgramStream::stopClosesPolitely()
{
    LoopbackSpeechService service;
    EventLog log;
    TokenSource tokens;
    auto stream = makeStream(tokens, service.url(), log);
    stream->start();
    QTRY_COMPARE(log.events(), QStringList{connected});
    stream->send(chunk('a'));
    QTRY_COMPARE(service.binaryFrames().size(), 1);

    stream->stop();
    QTRY_COMPARE(service.frames(Frame::Kind::Close).size(), 1);
    const QList<Frame> frames = service.frames();
    QCOMPARE(frames.size(), 3);
    QCOMPARE(frames[1].kind, Frame::Kind::Text);
    QCOMPARE(frames[1].data, QByteArray(R"({"type":"CloseStream"})"));
    QCOMPARE(frames[1].data.size(), 22);
    QCOMPARE(frames[2].kind, Frame::Kind::Close);
    QCOMPARE(frames[2].closeCode, 1000);
    QCOMPARE(frames[2].data, QByteArray());
    QTRY_COMPARE(service.openConnections(), 0);

    letPendingWorkRun();
    stream.reset();
    QCOMPARE(log.events(), QStringList{connected});
    QCOMPARE(service.requests().size(), 1);
}

void TestDeepgramStream::noEventAfterStop_data()
{
    QTest::addColumn<QString>("state");
    QTest::newRow("awaiting token") << "awaiting token";
    QTest::newRow("handshake under way") << "handshake";
    QTest::newRow("open") << "open";
    QTest::newRow("open, service drops as we stop") << "dropping";
    QTest::newRow("open, service closes as we stop") << "closing";
    QTest::newRow("waiting to retry") << "retry";
}

// Whatever the stream was doing, stop() ends it: no event, no further attempt, even when the
// torn-down connection or a late token then completes.
void TestDeepgramStream::noEventAfterStop()
{
    QFETCH(QString, state);
    LoopbackSpeechService service;
    EventLog log;
    const bool manualTokens = state == QLatin1String("awaiting token");
    TokenSource tokens = manualTokens ? TokenSource::manual() : TokenSource();
    // Waiting to retry: long enough that stop() surely comes first, short enough that a retry it
    // failed to cancel would show within letPendingWorkRun().
    auto stream = makeStream(tokens, service.url(), log, state == QLatin1String("retry") ? 150ms : 10ms);
    if (state == QLatin1String("handshake"))
        service.setHandshakeMode(Mode::Stall);
    if (state == QLatin1String("retry"))
        service.setHandshakeMode(Mode::Refuse);
    stream->start();

    if (manualTokens) {
        QTRY_COMPARE(tokens.calls(), 1);
    } else if (state == QLatin1String("handshake")) {
        QTRY_COMPARE(service.requests().size(), 1);
    } else if (state == QLatin1String("retry")) {
        QTRY_COMPARE(log.size(), 1);
    } else {
        QTRY_COMPARE(log.events(), QStringList{connected});
    }
    const int eventsBefore = log.size();
    const int requestsBefore = int(service.requests().size());

    if (state == QLatin1String("dropping"))
        service.dropConnection();
    if (state == QLatin1String("closing"))
        service.closeConnection(QWebSocketProtocol::CloseCodeAbnormalDisconnection);
    stream->stop();
    // An event may have come before stop(); none may start after it returns.
    const int atStop = log.size();
    if (manualTokens)
        tokens.resolve(0, SpeechGrant(QStringLiteral("speech-token")));
    if (state == QLatin1String("handshake"))
        service.releaseStalled();

    letPendingWorkRun();
    stream.reset();
    QCOMPARE(log.size(), atStop);
    QVERIFY(atStop - eventsBefore <= 1);
    QCOMPARE(int(service.requests().size()), requestsBefore);
}

// stop() returns only once an event being delivered has returned: after it, no onEvent runs, so
// its owner may drop what onEvent uses.
void TestDeepgramStream::stopWaitsForTheEventBeingDelivered()
{
    LoopbackSpeechService service;
    DeepgramStream stream(QStringLiteral("test"), TokenSource().provider(), service.url());
    std::atomic<bool> entered{false}, returned{false};
    stream.onEvent = [&](const DeepgramStream::Event &) {
        entered = true;
        QThread::msleep(300);
        returned = true;
    };
    stream.start();
    QTRY_VERIFY(entered.load());
    stream.stop();
    QVERIFY(returned.load());
}

void TestDeepgramStream::reconnectsAfterConnectionLoss_data()
{
    QTest::addColumn<int>("closeCode"); // 0: the TCP link is cut without a close frame
    QTest::newRow("link cut") << 0;
    QTest::newRow("normal close") << int(QWebSocketProtocol::CloseCodeNormal);
    QTest::newRow("going away") << int(QWebSocketProtocol::CloseCodeGoingAway);
    QTest::newRow("server error") << 1011;
}

void TestDeepgramStream::reconnectsAfterConnectionLoss()
{
    QFETCH(int, closeCode);
    LoopbackSpeechService service;
    EventLog log;
    TokenSource tokens;
    auto stream = makeStream(tokens, service.url(), log);
    stream->start();
    QTRY_COMPARE(log.events(), QStringList{connected});

    if (closeCode)
        service.closeConnection(QWebSocketProtocol::CloseCode(closeCode));
    else
        service.dropConnection();

    QTRY_COMPARE(log.events(), (QStringList{connected, failed(reconnecting()), connected}));
    QCOMPARE(service.acceptedConnections(), 2);
    QCOMPARE(tokens.calls(), 2); // a fresh token for every attempt
    stream->send(chunk('z'));
    QTRY_COMPARE(service.frames(Frame::Kind::Binary).size(), 1);
    QCOMPARE(service.frames(Frame::Kind::Binary).first().connection, 2);
}

// Consecutive failures wait 1, 2, 4, 8, 16, 16 units; an open resets the wait to 1.
void TestDeepgramStream::retryWaitsDoubleUpTo16AndResetOnOpen()
{
    constexpr auto unit = 5ms;
    LoopbackSpeechService service;
    service.setHandshakeMode(Mode::Refuse, 503);
    EventLog log;
    TokenSource tokens;
    auto stream = makeStream(tokens, service.url(), log, unit);
    QCOMPARE(stream->retryDelay(), 1u);
    stream->start();

    QTRY_VERIFY(log.size() >= 7);
    service.setHandshakeMode(Mode::Accept);
    QTRY_VERIFY(log.events().contains(connected));
    // Each failure is logged with the wait that follows it.
    const QList<quint64> waits = log.delays().mid(0, 7);
    QCOMPARE(waits, (QList<quint64>{1, 2, 4, 8, 16, 16, 16}));
    for (const quint64 wait : log.delays().mid(0, log.events().indexOf(connected)))
        QVERIFY(wait <= 16);
    // Attempts are at least their wait apart (a precise timer never fires early; late is fine).
    const QList<LoopbackSpeechService::Request> requests = service.requests();
    QVERIFY(requests.size() >= 7);
    for (int i = 0; i < 6; ++i)
        QVERIFY2(requests[i + 1].atMs - requests[i].atMs >= qint64(waits[i]) * unit.count() - 1,
                 qPrintable(QStringLiteral("attempt %1 came %2 ms after the previous one")
                                .arg(i + 2)
                                .arg(requests[i + 1].atMs - requests[i].atMs)));
    QCOMPARE(stream->retryDelay(), 1u);

    const int before = log.size();
    service.dropConnection();
    QTRY_COMPARE(log.size(), before + 2); // failed, connected
    QCOMPARE(log.events().mid(before), (QStringList{failed(reconnecting()), connected}));
    QCOMPARE(log.delays().at(before), 1u);
}

void TestDeepgramStream::connectionFailuresRetry_data()
{
    QTest::addColumn<QString>("failure");
    QTest::newRow("HTTP 401") << "401";
    QTest::newRow("HTTP 503") << "503";
    QTest::newRow("TCP closed before answer") << "tcp";
    QTest::newRow("token not accepted") << "token";
    QTest::newRow("nothing listening") << "closed port";
    QTest::newRow("handshake never answered") << "stall";
}

// Any failure to connect reports "Reconnecting to speech service…" (never the cause) and tries
// again with a new token.
void TestDeepgramStream::connectionFailuresRetry()
{
    QFETCH(QString, failure);
    LoopbackSpeechService service;
    QUrl base = service.url();
    if (failure == QLatin1String("401") || failure == QLatin1String("503"))
        service.setHandshakeMode(Mode::Refuse, failure.toInt());
    else if (failure == QLatin1String("tcp"))
        service.setHandshakeMode(Mode::CloseTcp);
    else if (failure == QLatin1String("token"))
        service.setToken("another-token");
    else if (failure == QLatin1String("closed port"))
        base = closedPort();
    else if (failure == QLatin1String("stall"))
        service.setHandshakeMode(Mode::Stall);
    EventLog log;
    TokenSource tokens;
    auto stream = makeStream(tokens, base, log);
    stream->setHandshakeTimeout(200ms);
    stream->start();

    QTRY_VERIFY(tokens.calls() >= 3);
    const QStringList events = log.events();
    QVERIFY(events.size() >= 2);
    for (const QString &event : events)
        QCOMPARE(event, failed(reconnecting()));
}

void TestDeepgramStream::tokenFailures_data()
{
    QTest::addColumn<std::optional<Result<SpeechGrant>>>("failure"); // none: a future without a result
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("retried");

    const QString offline = QStringLiteral("Can't reach Tovrin. Check your internet connection.");
    QTest::newRow("signed out") << std::optional(Result<SpeechGrant>(BackendError::signedOut())) << "Please sign in again."
                                << false;
    QTest::newRow("server") << std::optional(Result<SpeechGrant>(BackendError::server("Monthly minutes used up.")))
                            << "Monthly minutes used up." << false;
    QTest::newRow("network") << std::optional(Result<SpeechGrant>(BackendError::network(offline))) << offline << true;
    QTest::newRow("other") << std::optional(Result<SpeechGrant>(BackendError::other("Unexpected answer.")))
                           << "Unexpected answer." << true;
    QTest::newRow("no answer") << std::optional<Result<SpeechGrant>>() << reconnecting() << true;
}

// server and signedOut failures end the stream's attempts (the user must act); every other
// token failure is retried. Each is reported with the error's description.
void TestDeepgramStream::tokenFailures()
{
    QFETCH(std::optional<Result<SpeechGrant>>, failure);
    QFETCH(QString, message);
    QFETCH(bool, retried);
    LoopbackSpeechService service;
    EventLog log;
    TokenSource tokens({failure, Result<SpeechGrant>(QStringLiteral("speech-token"))});
    auto stream = makeStream(tokens, service.url(), log, 0ms);
    stream->start();

    if (retried) {
        QTRY_COMPARE(log.events(), (QStringList{failed(message), connected}));
        QCOMPARE(tokens.calls(), 2);
        return;
    }
    QTRY_COMPARE(log.events(), QStringList{failed(message)});
    letPendingWorkRun();
    QCOMPARE(tokens.calls(), 1);
    QCOMPARE(log.size(), 1);
    QVERIFY(service.requests().isEmpty());

    // Idle, not broken: a new start() tries again.
    stream->start();
    QTRY_COMPARE(log.events(), (QStringList{failed(message), connected}));
}

// A restart replaces the connection. Whatever then happens to the replaced one has no effect;
// the current one's failure is reported once and reconnected.
void TestDeepgramStream::replacedSocketCompletionsIgnored()
{
    LoopbackSpeechService service;
    EventLog log;
    TokenSource tokens;
    auto stream = makeStream(tokens, service.url(), log);
    stream->start();
    QTRY_COMPARE(log.events(), QStringList{connected});

    stream->start();
    QTRY_COMPARE(log.events(), (QStringList{connected, connected}));
    QTRY_COMPARE(service.openConnections(), 1); // the first one is gone
    service.sendText(LoopbackSpeechService::results("on the new one", true, false));
    QTRY_COMPARE(log.size(), 3);

    service.dropConnection();
    QTRY_COMPARE(service.acceptedConnections(), 3);
    QTRY_COMPARE(log.size(), 5);
    QCOMPARE(log.events(),
             (QStringList{connected, connected, "final:on the new one", failed(reconnecting()), connected}));
    letPendingWorkRun();
    QCOMPARE(service.acceptedConnections(), 3);
}

// Capture threads send while the service keeps cutting the connection and the stream reconnects:
// every chunk that arrives is whole and unchanged, and the sanitizers see no race or misuse.
namespace {
// 85 ms of audio numbered `i`, as a capture hands it over.
QByteArray numbered(int i)
{
    QByteArray data(2720, char(i % 251));
    std::memcpy(data.data(), &i, sizeof i);
    return data;
}
int numberOf(const QByteArray &data)
{
    int i = -1;
    std::memcpy(&i, data.constData(), sizeof i);
    return i;
}
} // namespace

// The service drops the connection while audio flows and takes the next one only 1.5 s later:
// what was captured meanwhile is sent on the new connection, in order.
void TestDeepgramStream::audioHeldAcrossAReconnect()
{
    LoopbackSpeechService service;
    EventLog log;
    TokenSource tokens;
    auto stream = makeStream(tokens, service.url(), log, 100ms);
    stream->start();
    QTRY_COMPARE(log.events(), QStringList{connected});

    constexpr int chunks = 48; // about 4 s
    QElapsedTimer clock;
    clock.start();
    bool dropped = false, reopened = false;
    for (int i = 0; i < chunks; ++i) {
        stream->send(numbered(i));
        if (!dropped && clock.elapsed() >= 1000) {
            service.setHandshakeMode(Mode::Refuse, 503);
            service.dropConnection();
            dropped = true;
        }
        if (!reopened && clock.elapsed() >= 2500) {
            service.setHandshakeMode(Mode::Accept);
            reopened = true;
        }
        QTest::qWait(85);
    }
    QTRY_VERIFY_WITH_TIMEOUT(service.acceptedConnections() == 2 && service.openConnections() == 1, 10000);
    // What was in flight on the dropped socket when it closed may be lost; nothing else.
    QTRY_VERIFY_WITH_TIMEOUT(service.binaryFrames().size() >= chunks * 9 / 10 &&
                                 numberOf(service.binaryFrames().last()) == chunks - 1,
                             10000);
    QList<int> got;
    for (const QByteArray &data : service.binaryFrames())
        got.append(numberOf(data));
    qInfo() << "arrived" << got.size() << "of" << chunks;
    QVERIFY(std::is_sorted(got.begin(), got.end()));
    QVERIFY(std::adjacent_find(got.begin(), got.end()) == got.end());
}

void TestDeepgramStream::heldAudioKeepsTheNewestTenSeconds()
{
    LoopbackSpeechService service;
    service.setHandshakeMode(Mode::Stall);
    EventLog log;
    TokenSource tokens;
    auto stream = makeStream(tokens, service.url(), log);
    stream->start();
    QTRY_COMPARE(service.requests().size(), 1);
    // 12 s of audio while the handshake hangs: 10 s of it can be kept.
    const int chunks = 12 * 32000 / 2720 + 1, kept = 10 * 32000 / 2720;
    for (int i = 0; i < chunks; ++i)
        stream->send(numbered(i));
    service.releaseStalled();
    QTRY_COMPARE(service.binaryFrames().size(), kept);
    QCOMPARE(numberOf(service.binaryFrames().first()), chunks - kept);
    QCOMPARE(numberOf(service.binaryFrames().last()), chunks - 1);
}

void TestDeepgramStream::concurrentSendWhileReconnecting()
{
    constexpr int threads = 4;
    constexpr int chunksPerThread = 400;
    LoopbackSpeechService service;
    EventLog log;
    TokenSource tokens;
    auto stream = makeStream(tokens, service.url(), log, 1ms);
    int framesSeen = 0;
    service.onFrame = [&](const Frame &frame) {
        if (frame.kind == Frame::Kind::Binary && ++framesSeen % 50 == 0)
            service.dropConnection();
    };
    stream->start();
    QTRY_COMPARE(log.events(), QStringList{connected});

    std::atomic<int> running{threads};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < chunksPerThread; ++i) {
                QByteArray data(640, char('A' + t));
                std::memcpy(data.data(), &i, sizeof i);
                stream->send(data);
                if (i % 8 == 0)
                    std::this_thread::sleep_for(1ms);
            }
            --running;
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(running.load(), 0, 30000);
    for (std::thread &sender : senders)
        sender.join();
    stream.reset();

    const QList<QByteArray> received = service.binaryFrames();
    QVERIFY(received.size() > 100);
    QVERIFY(received.size() <= threads * chunksPerThread);
    for (const QByteArray &data : received) {
        QCOMPARE(data.size(), 640);
        const char fill = data.back();
        QVERIFY(fill >= 'A' && fill < 'A' + threads);
        QCOMPARE(data.mid(sizeof(int)), QByteArray(640 - int(sizeof(int)), fill));
    }
    QVERIFY(service.acceptedConnections() >= 2);
    QVERIFY(log.count(failed(reconnecting())) >= 1);
}

void TestDeepgramStream::destroyInAnyState_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("viaDeleteLater");
    for (const char *state : {"idle", "awaiting token", "handshake", "open", "retry", "just stopped"}) {
        QTest::addRow("%s", state) << QString::fromLatin1(state) << false;
        QTest::addRow("%s, shared owner", state) << QString::fromLatin1(state) << true;
    }
}

// The stream can be let go in any state, also the way the session engine does it (a shared
// owner whose deleter calls deleteLater()); late completions then find nothing to touch.
void TestDeepgramStream::destroyInAnyState()
{
    QFETCH(QString, state);
    QFETCH(bool, viaDeleteLater);
    LoopbackSpeechService service;
    if (state == QLatin1String("handshake"))
        service.setHandshakeMode(Mode::Stall);
    if (state == QLatin1String("retry"))
        service.setHandshakeMode(Mode::Refuse);
    EventLog log;
    const bool manualTokens = state == QLatin1String("awaiting token");
    TokenSource tokens = manualTokens ? TokenSource::manual() : TokenSource();
    auto *stream = new DeepgramStream(QStringLiteral("test"), tokens.provider(), service.url());
    stream->setRetryUnit(1000ms);
    log.attach(*stream);
    QPointer<DeepgramStream> watch(stream);

    if (state != QLatin1String("idle"))
        stream->start();
    if (manualTokens)
        QTRY_COMPARE(tokens.calls(), 1);
    if (state == QLatin1String("handshake"))
        QTRY_COMPARE(service.requests().size(), 1);
    if (state == QLatin1String("retry"))
        QTRY_COMPARE(log.size(), 1);
    if (state == QLatin1String("open") || state == QLatin1String("just stopped")) {
        QTRY_COMPARE(log.events(), QStringList{connected});
        stream->send(chunk('a'));
    }
    if (state == QLatin1String("just stopped"))
        stream->stop();

    const int events = log.size();
    if (viaDeleteLater) {
        std::shared_ptr<DeepgramStream> owner(stream, [](DeepgramStream *s) { s->deleteLater(); });
        std::weak_ptr<DeepgramStream> capture = owner;
        owner.reset();
        QVERIFY(!capture.lock());
        QTRY_VERIFY(watch.isNull());
    } else {
        delete stream;
    }
    if (manualTokens)
        tokens.resolve(0, SpeechGrant(QStringLiteral("speech-token")));
    service.releaseStalled();
    letPendingWorkRun();
    QCOMPARE(log.size(), events);
}

QTEST_GUILESS_MAIN(TestDeepgramStream)
#include "test_deepgram_stream.moc"
