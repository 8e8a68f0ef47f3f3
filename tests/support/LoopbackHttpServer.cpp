#include "support/LoopbackHttpServer.h"

#include <QHash>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>

// --- Script ------------------------------------------------------------------------------------

using Script = LoopbackHttpServer::Script;

Script &Script::raw(QByteArray bytes)
{
    m_steps.append(Raw{std::move(bytes)});
    return *this;
}

Script &Script::head(int status, Headers headers, Framing framing)
{
    m_steps.append(Head{status, std::move(headers), framing});
    return *this;
}

Script &Script::body(QByteArray bytes)
{
    m_steps.append(Body{std::move(bytes)});
    return *this;
}

Script &Script::line(const QByteArray &text, const QByteArray &ending)
{
    return body(text + ending);
}

Script &Script::data(const QByteArray &json, const QByteArray &ending)
{
    return line("data: " + json, ending);
}

Script &Script::delay(int milliseconds)
{
    m_steps.append(Delay{milliseconds});
    return *this;
}

Script &Script::cut()
{
    m_steps.append(Cut{});
    return *this;
}

Script &Script::hang()
{
    m_steps.append(Hang{});
    return *this;
}

Script Script::json(int status, const QByteArray &body, Headers headers)
{
    headers.prepend({"content-type", "application/json"});
    return Script().head(status, std::move(headers), Framing::Length).body(body);
}

Script Script::json(int status, const QJsonObject &body)
{
    return json(status, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// --- Request -----------------------------------------------------------------------------------

QByteArray LoopbackHttpServer::Request::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key == name)
            return value;
    }
    return {};
}

int LoopbackHttpServer::Request::headerCount(const QByteArray &name) const
{
    int count = 0;
    for (const auto &entry : headers)
        count += entry.first == name ? 1 : 0;
    return count;
}

QJsonObject LoopbackHttpServer::Request::json() const
{
    return QJsonDocument::fromJson(body).object();
}

// --- Engine ------------------------------------------------------------------------------------

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

class LoopbackHttpServer::Engine : public QObject {
public:
    // Called on the engine's thread.
    void listen()
    {
        m_server = new QTcpServer(this);
        if (!m_server->listen(QHostAddress::LocalHost, 0))
            qFatal("LoopbackHttpServer: cannot listen on 127.0.0.1: %s", qPrintable(m_server->errorString()));
        m_port.store(m_server->serverPort());
        connect(m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server->nextPendingConnection())
                new Connection(this, socket);
        });
    }

    // Called on the engine's thread, outside any connection's handler.
    void shutdown()
    {
        delete m_server;
        m_server = nullptr;
        const QObjectList children = this->children();
        for (QObject *child : children)
            delete child; // only connections are left
    }

    quint16 port() const { return m_port.load(); }

    void route(const QByteArray &key, Script script)
    {
        QMutexLocker lock(&m_mutex);
        m_routes[key].append(std::move(script));
    }

    void clearRoutes()
    {
        QMutexLocker lock(&m_mutex);
        m_routes.clear();
    }

    QList<Request> requests() const
    {
        QMutexLocker lock(&m_mutex);
        return m_requests;
    }

    void forgetRequests()
    {
        QMutexLocker lock(&m_mutex);
        m_requests.clear();
    }

    int clientCloses() const
    {
        QMutexLocker lock(&m_mutex);
        return m_clientCloses;
    }

private:
    class Connection;

    // Records the request and hands out the script that answers it.
    Script accept(Request request)
    {
        QMutexLocker lock(&m_mutex);
        const QByteArray key = request.method + ' ' + request.path;
        m_requests.append(std::move(request));
        auto it = m_routes.find(key);
        if (it == m_routes.end() || it->isEmpty())
            return Script::json(404, QByteArray(R"({"error":"no route"})"));
        return it->size() > 1 ? it->takeFirst() : it->first();
    }

    void noteClientClose()
    {
        QMutexLocker lock(&m_mutex);
        ++m_clientCloses;
    }

    // One accepted connection: parses requests and plays their scripts.
    class Connection : public QObject {
    public:
        Connection(Engine *engine, QTcpSocket *socket) : QObject(engine), m_engine(engine), m_socket(socket)
        {
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, &Connection::onReadyRead);
            connect(socket, &QTcpSocket::disconnected, this, &Connection::onDisconnected);
        }

        ~Connection() override { disconnect(m_socket, nullptr, this, nullptr); }

    private:
        void onReadyRead()
        {
            m_input += m_socket->readAll();
            if (!m_playing)
                parseNext();
        }

        void onDisconnected()
        {
            if (m_playing && !m_closing)
                m_engine->noteClientClose();
            m_playing = false;
            m_closing = true;
            deleteLater();
        }

        void parseNext()
        {
            const qsizetype headEnd = m_input.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            Request request;
            request.rawHead = m_input.left(headEnd);
            const QList<QByteArray> lines = request.rawHead.split('\n');
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            request.method = requestLine.value(0);
            const QByteArray target = requestLine.value(1);
            const qsizetype question = target.indexOf('?');
            request.path = question < 0 ? target : target.left(question);
            request.query = question < 0 ? QByteArray() : target.mid(question + 1);
            qsizetype length = 0;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray &line = lines[i];
                const qsizetype colon = line.indexOf(':');
                if (colon <= 0)
                    continue;
                const QByteArray name = line.left(colon).trimmed().toLower();
                const QByteArray value = line.mid(colon + 1).trimmed();
                request.headers.append({name, value});
                if (name == "content-length")
                    length = value.toLongLong();
            }
            const qsizetype bodyStart = headEnd + 4;
            if (m_input.size() < bodyStart + length)
                return; // the rest of the body is still on its way
            request.body = m_input.mid(bodyStart, length);
            m_input.remove(0, bodyStart + length);

            m_script = m_engine->accept(std::move(request));
            m_step = 0;
            m_framing = Framing::Close;
            m_sawHead = false;
            m_playing = true;
            play();
        }

        void play()
        {
            while (m_playing && m_step < m_script.m_steps.size()) {
                const Script::Step &step = m_script.m_steps[m_step++];
                if (const auto *raw = std::get_if<Script::Raw>(&step)) {
                    m_socket->write(raw->bytes);
                } else if (const auto *head = std::get_if<Script::Head>(&step)) {
                    writeHead(*head);
                } else if (const auto *body = std::get_if<Script::Body>(&step)) {
                    writeBody(body->bytes);
                } else if (const auto *delay = std::get_if<Script::Delay>(&step)) {
                    QPointer<Connection> self(this);
                    QTimer::singleShot(delay->milliseconds, this, [self] {
                        if (self)
                            self->play();
                    });
                    return;
                } else if (std::holds_alternative<Script::Cut>(step)) {
                    finishAndClose();
                    return;
                } else if (std::holds_alternative<Script::Hang>(step)) {
                    return; // playing stays true: a client close now counts as giving up
                }
            }
            if (!m_playing)
                return;
            // The script is over: end the body as its framing says.
            if (m_sawHead && m_framing == Framing::Chunked)
                m_socket->write("0\r\n\r\n");
            if (!m_sawHead || m_framing == Framing::Close) {
                finishAndClose();
                return;
            }
            m_playing = false;
            parseNext(); // a pipelined request may be waiting
        }

        void writeHead(const Script::Head &head)
        {
            m_sawHead = true;
            m_framing = head.framing;
            QByteArray bytes = "HTTP/1.1 " + QByteArray::number(head.status) + ' ' + reasonPhrase(head.status) + "\r\n";
            for (const auto &[name, value] : head.headers)
                bytes += name + ": " + value + "\r\n";
            switch (head.framing) {
            case Framing::Chunked:
                bytes += "transfer-encoding: chunked\r\n";
                break;
            case Framing::Length: {
                qsizetype total = 0;
                for (qsizetype i = m_step; i < m_script.m_steps.size(); ++i) {
                    if (const auto *body = std::get_if<Script::Body>(&m_script.m_steps[i]))
                        total += body->bytes.size();
                }
                bytes += "content-length: " + QByteArray::number(total) + "\r\n";
                break;
            }
            case Framing::Close:
                bytes += "connection: close\r\n";
                break;
            }
            bytes += "\r\n";
            m_socket->write(bytes);
        }

        void writeBody(const QByteArray &bytes)
        {
            if (m_sawHead && m_framing == Framing::Chunked) {
                if (bytes.isEmpty())
                    return; // an empty chunk would end the body
                m_socket->write(QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n");
            } else {
                m_socket->write(bytes);
            }
        }

        // Sends what is pending, then closes: the client sees the end (or the cut) of the stream.
        void finishAndClose()
        {
            m_playing = false;
            m_closing = true;
            m_socket->disconnectFromHost();
        }

        Engine *m_engine;
        QTcpSocket *m_socket;
        QByteArray m_input;
        Script m_script;
        qsizetype m_step = 0;
        Framing m_framing = Framing::Close;
        bool m_sawHead = false;
        bool m_playing = false;
        bool m_closing = false;
    };

    QTcpServer *m_server = nullptr;
    std::atomic<quint16> m_port{0};
    mutable QMutex m_mutex;
    QHash<QByteArray, QList<Script>> m_routes;
    QList<Request> m_requests;
    int m_clientCloses = 0;
};

// --- LoopbackHttpServer -------------------------------------------------------------------------

namespace {

// The thread an own-thread engine runs on; it ends with the server.
struct EngineThread : QThread {
    using QThread::QThread;
};

} // namespace

LoopbackHttpServer::LoopbackHttpServer(Threading threading) : m_engine(std::make_unique<Engine>())
{
    if (threading == Threading::CallerThread) {
        m_engine->listen();
        return;
    }
    auto *thread = new EngineThread;
    thread->setObjectName(QStringLiteral("LoopbackHttpServer"));
    m_engine->moveToThread(thread);
    thread->start();
    QMetaObject::invokeMethod(m_engine.get(), [engine = m_engine.get()] { engine->listen(); },
                              Qt::BlockingQueuedConnection);
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    QThread *thread = m_engine->thread();
    if (thread == QThread::currentThread()) {
        m_engine->shutdown();
        return;
    }
    QThread *caller = QThread::currentThread();
    QMetaObject::invokeMethod(
        m_engine.get(),
        [engine = m_engine.get(), caller] {
            engine->shutdown();
            engine->moveToThread(caller); // so it is deleted on the thread that owns it
        },
        Qt::BlockingQueuedConnection);
    thread->quit();
    thread->wait();
    delete thread;
}

QUrl LoopbackHttpServer::url() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port()));
}

quint16 LoopbackHttpServer::port() const
{
    return m_engine->port();
}

void LoopbackHttpServer::route(const QByteArray &method, const QByteArray &path, Script script)
{
    m_engine->route(method + ' ' + path, std::move(script));
}

void LoopbackHttpServer::routeJson(const QByteArray &method, const QByteArray &path, int status, const QByteArray &body)
{
    route(method, path, Script::json(status, body));
}

void LoopbackHttpServer::clearRoutes()
{
    m_engine->clearRoutes();
}

QList<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const
{
    return m_engine->requests();
}

void LoopbackHttpServer::forgetRequests()
{
    m_engine->forgetRequests();
}

QList<LoopbackHttpServer::Request> LoopbackHttpServer::requests(const QByteArray &path) const
{
    QList<Request> matching;
    for (const Request &request : m_engine->requests()) {
        if (request.path == path)
            matching.append(request);
    }
    return matching;
}

int LoopbackHttpServer::clientCloses() const
{
    return m_engine->clientCloses();
}
