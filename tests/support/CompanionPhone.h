#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTcpSocket>

#include <memory>

// A phone's side of the companion without a browser: pairs through POST /companion/session and
// reads GET /companion/events on a plain socket to tovrin-server on 127.0.0.1, event by event.
// Works on the caller's event loop (QTRY_*, QTest::qWait).
class CompanionPhone {
public:
    struct Event {
        QByteArray id;
        QByteArray name;
        QByteArray data; // the JSON as sent
        QString text;    // its "text"
    };

    explicit CompanionPhone(quint16 port) : m_port(port) {}

    // Exchanges a pairing secret; the HTTP status. On success the phone keeps the cookie.
    int pair(const QByteArray &secret);
    QByteArray cookie() const { return m_cookie; }
    void setCookie(const QByteArray &cookie) { m_cookie = cookie; }

    // Opens the event stream (dropping any open one) and waits for its head: the status, 200
    // when streaming. `receiveBuffer` > 0 makes a phone that reads slowly.
    int open(const QByteArray &lastEventId = {}, int receiveBuffer = 0);
    // Lifts the read buffer's cap that open() set.
    void readFreely();
    // Reads what has arrived; the events so far (the "ready" event included).
    QList<Event> events();
    // The events of one kind so far.
    QList<Event> events(const QByteArray &name);
    // Whether the server has closed the stream (read first).
    bool closed();
    void close();

private:
    void read();

    quint16 m_port;
    QByteArray m_cookie;
    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_buffer;
    bool m_inBody = false;
    QList<Event> m_events;
};
