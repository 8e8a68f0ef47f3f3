#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QWebSocketProtocol>

#include <functional>

class QWebSocket;
class QWebSocketServer;

// A speech service on 127.0.0.1 (ephemeral port) speaking the streaming listen protocol over a
// real WebSocket. Lives on the thread that creates it (normally the test's main thread) and works
// from that thread's event loop, so tests wait on it with QTRY_* or TestUtil::await.
//
// Every opening handshake is read and recorded (request line and all headers, in order). In
// Accept mode it must then ask for GET /v1/listen with exactly `expectedQuery` and carry
// "Authorization: Bearer <token()>"; a request that does not is refused (404 wrong path, 400 wrong
// query, 401 wrong or missing authorization). Frames from clients are recorded with their arrival
// time. The service sends text on demand (sendText, or scripted after audio frames) and can drop
// or close connections.
//
//     LoopbackSpeechService service;
//     DeepgramStream stream("test", provider, service.url());
//     service.replyAfterAudio(1, {LoopbackSpeechService::results("hello", true, true)});
//     QTRY_COMPARE(service.openConnections(), 1);
class LoopbackSpeechService : public QObject {
    Q_OBJECT
public:
    // What the service does with the next opening handshakes.
    enum class HandshakeMode {
        Accept,   // check and upgrade
        Refuse,   // answer with refuseStatus() and close
        CloseTcp, // close the TCP connection without any answer
        Stall,    // read the request and answer nothing until releaseStalled()
    };

    struct Request {
        QByteArray method;
        QByteArray target; // path and query as sent
        QByteArray path;
        QByteArray query;
        QList<QPair<QByteArray, QByteArray>> headers; // as sent, in order
        int status = 0;                               // 101 when upgraded, else what was answered (0: none)
        qint64 atMs = 0;                              // arrival, in ms since the service started

        // First header of that name (case-insensitive), or a null array.
        QByteArray header(QByteArrayView name) const;
        QByteArrayList headerNames() const; // lower case, in order
    };

    struct Frame {
        enum class Kind { Text, Binary, Close };
        Kind kind;
        QByteArray data;   // the message bytes (Text: UTF-8); Close: the reason
        int closeCode = 0; // Close only: the code the client sent
        qint64 atMs = 0;   // arrival, in ms since the service started
        int connection = 0; // 1-based number of the accepted connection it came on
    };

    // The query every listen request must carry, byte for byte.
    static const QByteArray expectedQuery;

    explicit LoopbackSpeechService(QObject *parent = nullptr);
    ~LoopbackSpeechService() override;

    // ws://127.0.0.1:<port>: a stream's serviceBase, or TOVRIN_SPEECH_URL for the program.
    QUrl url() const;

    // The language the next handshakes must name: empty (the default) accepts only
    // `expectedQuery`, anything else only `expectedQuery` + "&language=<code>".
    void expectLanguage(const QByteArray &code) { m_language = code; }
    QByteArray acceptedQuery() const;

    // The token expected after "Bearer " (default "speech-token").
    void setToken(const QByteArray &token);
    QByteArray token() const { return m_token; }

    void setHandshakeMode(HandshakeMode mode, int refuseStatus = 401);
    // Upgrades every stalled handshake (checks still apply).
    void releaseStalled();

    // Every opening handshake received, whatever became of it.
    const QList<Request> &requests() const { return m_requests; }
    // WebSocket connections accepted so far / open now.
    int acceptedConnections() const { return m_accepted; }
    int openConnections() const;

    // Everything received from clients, in arrival order; and the part of one kind.
    const QList<Frame> &frames() const { return m_frames; }
    QList<Frame> frames(Frame::Kind kind) const;
    QList<QByteArray> binaryFrames() const;
    QList<QByteArray> textFrames() const;
    // Drops the frames recorded so far (a long run would otherwise keep every one).
    void forgetFrames() { m_frames.clear(); }

    // To the newest open connection; returns false when there is none.
    bool sendText(const QByteArray &message);
    bool sendBinary(const QByteArray &data);
    // Cuts the newest open connection's TCP link without a close frame.
    void dropConnection();
    // Closes the newest open connection with a close frame.
    void closeConnection(QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeNormal,
                         const QString &reason = {});

    // When the `n`-th binary frame (1-based, counted per connection) arrives, `messages` are sent
    // back on that connection, in order. Kept for every later connection too.
    void replyAfterAudio(int n, QByteArrayList messages);
    // Called for every frame as it is recorded, after scripted replies.
    std::function<void(const Frame &)> onFrame;

    // Service messages as the real service shapes them (metadata, words, confidence and all).
    static QByteArray results(const QString &transcript, bool isFinal, bool speechFinal);
    static QByteArray utteranceEnd();
    static QByteArray speechStarted();
    static QByteArray metadata();

Q_SIGNALS:
    void requestReceived();
    void clientConnected();
    void clientDisconnected();
    void frameReceived();

private:
    struct Connection;

    void readRequest(QTcpSocket *socket);
    void decide(QTcpSocket *socket, qsizetype requestIndex);
    void upgraded();
    void record(Connection *connection, Frame frame);
    Connection *newest() const;
    void refuse(QTcpSocket *socket, int status);

    QTcpServer m_tcp;
    QWebSocketServer *m_ws;
    QElapsedTimer m_clock;
    QByteArray m_token = "speech-token";
    QByteArray m_language;
    HandshakeMode m_mode = HandshakeMode::Accept;
    int m_refuseStatus = 401;
    QList<QPair<QPointer<QTcpSocket>, qsizetype>> m_stalled;
    QList<QPair<QPointer<QTcpSocket>, qsizetype>> m_upgrading; // handed to m_ws, by request
    QList<Request> m_requests;
    QList<Frame> m_frames;
    QList<Connection *> m_connections;
    QList<QPair<int, QByteArrayList>> m_replies;
    int m_accepted = 0;
};
