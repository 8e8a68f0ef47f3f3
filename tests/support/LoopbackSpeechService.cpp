#include "support/LoopbackSpeechService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

namespace {

constexpr qsizetype maxRequestBytes = 64 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

QJsonObject modelInfo()
{
    return {{"name", "general-nova-3"}, {"version", "2025-01-01.0"}, {"arch", "nova-3"}};
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

const QByteArray LoopbackSpeechService::expectedQuery =
    "model=nova-3&encoding=linear16&sample_rate=16000&channels=1&interim_results=true&smart_format=true"
    "&punctuate=true&endpointing=300&utterance_end_ms=1000&vad_events=true";

struct LoopbackSpeechService::Connection {
    QWebSocket *socket = nullptr;
    int number = 0;
    int binaryFrames = 0;
    bool open = true;
    bool closingByService = false;
    bool closeRecorded = false;
};

QByteArray LoopbackSpeechService::Request::header(QByteArrayView name) const
{
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

QByteArrayList LoopbackSpeechService::Request::headerNames() const
{
    QByteArrayList names;
    for (const auto &header : headers)
        names << header.first.toLower();
    return names;
}

LoopbackSpeechService::LoopbackSpeechService(QObject *parent)
    : QObject(parent), m_ws(new QWebSocketServer(QStringLiteral("loopback-speech"), QWebSocketServer::NonSecureMode, this))
{
    m_clock.start();
    connect(&m_tcp, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_tcp.nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequest(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    connect(m_ws, &QWebSocketServer::newConnection, this, &LoopbackSpeechService::upgraded);
    if (!m_tcp.listen(QHostAddress::LocalHost, 0))
        qFatal("loopback speech service cannot listen: %s", qPrintable(m_tcp.errorString()));
}

LoopbackSpeechService::~LoopbackSpeechService()
{
    for (Connection *connection : std::as_const(m_connections)) {
        if (connection->socket)
            connection->socket->disconnect(this);
        delete connection;
    }
}

QUrl LoopbackSpeechService::url() const
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_tcp.serverPort()));
}

void LoopbackSpeechService::setToken(const QByteArray &token)
{
    m_token = token;
}

void LoopbackSpeechService::setHandshakeMode(HandshakeMode mode, int refuseStatus)
{
    m_mode = mode;
    m_refuseStatus = refuseStatus;
}

void LoopbackSpeechService::releaseStalled()
{
    const auto stalled = std::exchange(m_stalled, {});
    const HandshakeMode mode = std::exchange(m_mode, HandshakeMode::Accept);
    for (const auto &[socket, index] : stalled)
        if (socket)
            decide(socket, index);
    if (mode != HandshakeMode::Stall)
        m_mode = mode;
}

int LoopbackSpeechService::openConnections() const
{
    return int(std::count_if(m_connections.begin(), m_connections.end(), [](const Connection *c) { return c->open; }));
}

QList<LoopbackSpeechService::Frame> LoopbackSpeechService::frames(Frame::Kind kind) const
{
    QList<Frame> result;
    for (const Frame &frame : m_frames)
        if (frame.kind == kind)
            result << frame;
    return result;
}

QList<QByteArray> LoopbackSpeechService::binaryFrames() const
{
    QList<QByteArray> result;
    for (const Frame &frame : frames(Frame::Kind::Binary))
        result << frame.data;
    return result;
}

QList<QByteArray> LoopbackSpeechService::textFrames() const
{
    QList<QByteArray> result;
    for (const Frame &frame : frames(Frame::Kind::Text))
        result << frame.data;
    return result;
}

LoopbackSpeechService::Connection *LoopbackSpeechService::newest() const
{
    for (auto it = m_connections.rbegin(); it != m_connections.rend(); ++it)
        if ((*it)->open)
            return *it;
    return nullptr;
}

bool LoopbackSpeechService::sendText(const QByteArray &message)
{
    Connection *connection = newest();
    if (!connection)
        return false;
    connection->socket->sendTextMessage(QString::fromUtf8(message));
    connection->socket->flush();
    return true;
}

bool LoopbackSpeechService::sendBinary(const QByteArray &data)
{
    Connection *connection = newest();
    if (!connection)
        return false;
    connection->socket->sendBinaryMessage(data);
    connection->socket->flush();
    return true;
}

void LoopbackSpeechService::dropConnection()
{
    if (Connection *connection = newest())
        connection->socket->abort();
}

void LoopbackSpeechService::closeConnection(QWebSocketProtocol::CloseCode code, const QString &reason)
{
    if (Connection *connection = newest()) {
        connection->closingByService = true;
        connection->socket->close(code, reason);
    }
}

void LoopbackSpeechService::replyAfterAudio(int n, QByteArrayList messages)
{
    m_replies.append({n, std::move(messages)});
}

void LoopbackSpeechService::readRequest(QTcpSocket *socket)
{
    // Peek, so the WebSocket server can read the same bytes when the request is upgraded.
    const QByteArray head = socket->peek(maxRequestBytes);
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        if (head.size() >= maxRequestBytes)
            socket->abort();
        return;
    }
    socket->disconnect(this);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater, Qt::UniqueConnection);

    Request request;
    request.atMs = m_clock.elapsed();
    const QList<QByteArray> lines = head.left(end).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    const qsizetype question = request.target.indexOf('?');
    request.path = question < 0 ? request.target : request.target.left(question);
    request.query = question < 0 ? QByteArray() : request.target.mid(question + 1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    m_requests.append(request);
    const qsizetype index = m_requests.size() - 1;

    switch (m_mode) {
    case HandshakeMode::Accept: decide(socket, index); break;
    case HandshakeMode::Refuse: refuse(socket, m_refuseStatus); m_requests[index].status = m_refuseStatus; break;
    case HandshakeMode::CloseTcp: socket->close(); break;
    case HandshakeMode::Stall: m_stalled.append({socket, index}); break;
    }
    Q_EMIT requestReceived();
}

QByteArray LoopbackSpeechService::acceptedQuery() const
{
    return m_language.isEmpty() ? expectedQuery : expectedQuery + "&language=" + m_language;
}

void LoopbackSpeechService::decide(QTcpSocket *socket, qsizetype index)
{
    Request &request = m_requests[index];
    int status = 0;
    if (request.method != "GET" || request.path != "/v1/listen")
        status = 404;
    else if (request.query != acceptedQuery())
        status = 400;
    else if (request.header("Authorization") != "Bearer " + m_token)
        status = 401;
    if (status) {
        request.status = status;
        refuse(socket, status);
        return;
    }
    // From here on the WebSocket owns the link and decides when it goes.
    disconnect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    m_upgrading.append({socket, index});
    m_ws->handleConnection(socket);
}

void LoopbackSpeechService::refuse(QTcpSocket *socket, int status)
{
    socket->readAll();
    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status)
                  + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    socket->disconnectFromHost();
}

void LoopbackSpeechService::upgraded()
{
    while (QWebSocket *socket = m_ws->nextPendingConnection()) {
        socket->setParent(this);
        m_upgrading.removeIf([](const auto &entry) { return entry.first.isNull(); });
        for (qsizetype i = 0; i < m_upgrading.size(); ++i) {
            if (m_upgrading[i].first->peerPort() == socket->peerPort()) {
                m_requests[m_upgrading[i].second].status = 101;
                m_upgrading.removeAt(i);
                break;
            }
        }
        auto *connection = new Connection;
        connection->socket = socket;
        connection->number = ++m_accepted;
        m_connections.append(connection);

        connect(socket, &QWebSocket::textMessageReceived, this, [this, connection](const QString &text) {
            record(connection, {Frame::Kind::Text, text.toUtf8()});
        });
        connect(socket, &QWebSocket::binaryMessageReceived, this, [this, connection](const QByteArray &data) {
            record(connection, {Frame::Kind::Binary, data});
        });
        // Emitted when the client's close frame arrives (the server then echoes it).
        connect(socket, &QWebSocket::aboutToClose, this, [this, connection] {
            if (!connection->closingByService && !std::exchange(connection->closeRecorded, true)) {
                Frame frame{Frame::Kind::Close, connection->socket->closeReason().toUtf8()};
                frame.closeCode = connection->socket->closeCode();
                record(connection, frame);
            }
        });
        connect(socket, &QWebSocket::disconnected, this, [this, connection] {
            if (!connection->open)
                return;
            connection->open = false;
            connection->socket->deleteLater();
            connection->socket = nullptr;
            Q_EMIT clientDisconnected();
        });
        Q_EMIT clientConnected();
    }
}

void LoopbackSpeechService::record(Connection *connection, Frame frame)
{
    frame.atMs = m_clock.elapsed();
    frame.connection = connection->number;
    m_frames.append(frame);
    if (frame.kind == Frame::Kind::Binary) {
        ++connection->binaryFrames;
        for (const auto &[n, messages] : std::as_const(m_replies))
            if (n == connection->binaryFrames && connection->socket)
                for (const QByteArray &message : messages)
                    connection->socket->sendTextMessage(QString::fromUtf8(message));
    }
    if (onFrame)
        onFrame(frame);
    Q_EMIT frameReceived();
}

QByteArray LoopbackSpeechService::results(const QString &transcript, bool isFinal, bool speechFinal)
{
    QJsonArray words;
    double at = 0.08;
    for (const QString &word : transcript.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        words.append(QJsonObject{{"word", word.toLower()},
                                 {"start", at},
                                 {"end", at + 0.3},
                                 {"confidence", 0.97},
                                 {"punctuated_word", word}});
        at += 0.32;
    }
    const QJsonObject alternative{{"transcript", transcript}, {"confidence", 0.97}, {"words", words}};
    return compact(QJsonObject{
        {"type", "Results"},
        {"channel_index", QJsonArray{0, 1}},
        {"duration", at},
        {"start", 0.0},
        {"is_final", isFinal},
        {"speech_final", speechFinal},
        {"channel", QJsonObject{{"alternatives", QJsonArray{alternative}}}},
        {"metadata", QJsonObject{{"request_id", "5b2c0e4e-6f2a-4a8e-9d53-0c7d4c6e1a10"},
                                 {"model_info", modelInfo()},
                                 {"model_uuid", "1dbdfb4d-85b2-4659-9831-16b3c76229aa"}}},
        {"from_finalize", false},
    });
}

QByteArray LoopbackSpeechService::utteranceEnd()
{
    return compact(QJsonObject{{"type", "UtteranceEnd"}, {"channel", QJsonArray{0, 1}}, {"last_word_end", 2.39}});
}

QByteArray LoopbackSpeechService::speechStarted()
{
    return compact(QJsonObject{{"type", "SpeechStarted"}, {"channel", QJsonArray{0}}, {"timestamp", 0.42}});
}

QByteArray LoopbackSpeechService::metadata()
{
    return compact(QJsonObject{
        {"type", "Metadata"},
        {"transaction_key", "deprecated"},
        {"request_id", "5b2c0e4e-6f2a-4a8e-9d53-0c7d4c6e1a10"},
        {"sha256", "5324da68ede209a16ac69a38e8cd29cee4d754434a041166cda3a1f5e0b24566"},
        {"created", "2025-01-01T12:00:00.000Z"},
        {"duration", 4.2},
        {"channels", 1},
        {"models", QJsonArray{"1dbdfb4d-85b2-4659-9831-16b3c76229aa"}},
        {"model_info", QJsonObject{{"1dbdfb4d-85b2-4659-9831-16b3c76229aa", modelInfo()}}},
    });
}
