#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QUrl>

#include <memory>
#include <variant>

// A real HTTP/1.1 server on 127.0.0.1 (an ephemeral port) whose answers a test scripts byte by
// byte. It stands in for the product server: the client under test talks to it through its
// real network stack.
//
//     LoopbackHttpServer server;                       // serves on the caller's event loop
//     qputenv("TOVRIN_SERVER", server.url().toEncoded());
//     server.routeJson("GET", "/me", 200, R"({"email":"a@b.c","minutesUsed":1,"minutesLimit":9})");
//     server.route("POST", "/answer", LoopbackHttpServer::Script()
//                      .head(200, {{"content-type", "text/event-stream"}})
//                      .data(R"({"type":"text","text":"Hi"})")
//                      .delay(50)
//                      .line("data: [DONE]", "\r\n"));
//     ... run the client, then look at server.requests() ...
//
// Threads: by default everything happens on the thread that made the server, which must serve
// its event loop (QTRY_*, TestUtil::await, QEventLoop). With Threading::OwnThread the server runs
// on a thread of its own, so the caller may block (a benchmark waiting for a child process).
// The public functions may be called from any thread in both modes.
//
// Requests on one connection are served one after the other (keep-alive); a script that closes
// the connection, or whose framing needs the close, ends it.
class LoopbackHttpServer {
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    // How the body pieces after head() are framed on the wire.
    enum class Framing {
        Chunked, // "transfer-encoding: chunked"; the script's end writes the last chunk
        Length,  // "content-length" = the sum of the script's body pieces
        Close,   // no length: the body ends when the server closes the connection at the end
    };

    class Script {
    public:
        // Bytes exactly as given (a hand-made status line, garbage that is not HTTP, ...).
        Script &raw(QByteArray bytes);
        // Status line (with the usual reason phrase), the given headers, the framing header and
        // the blank line.
        Script &head(int status, Headers headers = {}, Framing framing = Framing::Chunked);
        // One body piece, framed as head() said. Pieces are written separately, so with a delay
        // between them the client reads them separately.
        Script &body(QByteArray bytes);
        // body(text + ending): one event-stream line with the ending of choice (LF, CR, CRLF).
        Script &line(const QByteArray &text, const QByteArray &ending = "\n");
        // line("data: " + json, ending).
        Script &data(const QByteArray &json, const QByteArray &ending = "\n");
        // Waits before the next step.
        Script &delay(int milliseconds);
        // Closes the connection now; mid-body (chunked or length framing) the client sees a broken
        // transfer.
        Script &cut();
        // Never answers further; the connection stays open until the client closes it.
        Script &hang();

        // A whole JSON answer with content-length.
        static Script json(int status, const QByteArray &body, Headers headers = {});
        static Script json(int status, const QJsonObject &body);

    private:
        friend class LoopbackHttpServer;
        struct Raw { QByteArray bytes; };
        struct Head { int status; Headers headers; Framing framing; };
        struct Body { QByteArray bytes; };
        struct Delay { int milliseconds; };
        struct Cut {};
        struct Hang {};
        using Step = std::variant<Raw, Head, Body, Delay, Cut, Hang>;
        QList<Step> m_steps;
    };

    struct Request {
        QByteArray method;
        QByteArray path;  // without the query
        QByteArray query; // after "?", empty when none
        QByteArray rawHead; // request line and headers exactly as received
        Headers headers;  // names lower-cased, values trimmed, in arrival order
        QByteArray body;

        // The first value of a header (name in lower case), empty when absent.
        QByteArray header(const QByteArray &name) const;
        // How often a header occurs.
        int headerCount(const QByteArray &name) const;
        // The body read as a JSON object (empty when it is not one).
        QJsonObject json() const;
    };

    enum class Threading { CallerThread, OwnThread };

    explicit LoopbackHttpServer(Threading threading = Threading::CallerThread);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer &) = delete;
    LoopbackHttpServer &operator=(const LoopbackHttpServer &) = delete;

    // "http://127.0.0.1:<port>".
    QUrl url() const;
    quint16 port() const;

    // Answers `method` `path` (the path without query) with `script`. Several scripts for one
    // route are used in the order given, one per request; the last one keeps answering. A request
    // without a route gets 404 with {"error":"no route"}.
    void route(const QByteArray &method, const QByteArray &path, Script script);
    void routeJson(const QByteArray &method, const QByteArray &path, int status, const QByteArray &body);
    // Forgets every route.
    void clearRoutes();

    // Every request received so far, in order of arrival (recorded before its answer starts).
    QList<Request> requests() const;
    // Only those for `path`.
    QList<Request> requests(const QByteArray &path) const;
    // Drops the requests recorded so far (a long run would otherwise keep every one).
    void forgetRequests();
    // Connections that the client closed while their script was still playing (a delay or a
    // hang pending): how a test sees that the client gave up on a transfer.
    int clientCloses() const;

    class Engine;

private:
    std::unique_ptr<Engine> m_engine;
};
