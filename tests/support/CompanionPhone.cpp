#include "support/CompanionPhone.h"

#include "support/HttpProbe.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

int CompanionPhone::pair(const QByteArray &secret)
{
    const HttpProbe::Response response =
        HttpProbe::call("POST", QUrl(QStringLiteral("http://127.0.0.1:%1/companion/session").arg(m_port)),
                        QJsonDocument(QJsonObject{{"secret", QString::fromLatin1(secret)}}).toJson(),
                        {{"content-type", "application/json"}});
    const QByteArray setCookie = response.header("set-cookie");
    if (response.status == 200 && !setCookie.isEmpty())
        m_cookie = setCookie.left(setCookie.indexOf(';'));
    return response.status;
}

int CompanionPhone::open(const QByteArray &lastEventId, int receiveBuffer)
{
    close();
    m_socket = std::make_unique<QTcpSocket>();
    if (receiveBuffer > 0) {
        m_socket->setReadBufferSize(receiveBuffer);
        m_socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, receiveBuffer);
    }
    m_socket->connectToHost(QHostAddress::LocalHost, m_port);
    if (!m_socket->waitForConnected(5000))
        return 0;
    QByteArray request = "GET /companion/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
    if (!m_cookie.isEmpty())
        request += "Cookie: " + m_cookie + "\r\n";
    if (!lastEventId.isEmpty())
        request += "Last-Event-ID: " + lastEventId + "\r\n";
    m_socket->write(request + "\r\n");
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (!m_buffer.contains("\r\n\r\n"))
            m_buffer += m_socket->readAll();
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end >= 0) {
            const QList<QByteArray> status = m_buffer.left(m_buffer.indexOf("\r\n")).split(' ');
            const int code = status.size() > 1 ? status.at(1).toInt() : 0;
            m_buffer.remove(0, end + 4);
            m_inBody = code == 200;
            if (m_inBody)
                read();
            return code;
        }
        if (m_socket->state() != QAbstractSocket::ConnectedState && m_socket->bytesAvailable() == 0)
            return 0;
        QTest::qWait(5);
    }
    return 0;
}

void CompanionPhone::read()
{
    if (!m_socket || !m_inBody)
        return;
    m_buffer += m_socket->readAll();
    qsizetype end;
    while ((end = m_buffer.indexOf("\n\n")) >= 0) {
        const QByteArray block = m_buffer.left(end);
        m_buffer.remove(0, end + 2);
        Event event;
        for (const QByteArray &line : block.split('\n')) {
            if (line.startsWith("id: "))
                event.id = line.mid(4);
            else if (line.startsWith("event: "))
                event.name = line.mid(7);
            else if (line.startsWith("data: "))
                event.data = line.mid(6);
        }
        if (event.name.isEmpty())
            continue; // a comment or the retry line
        event.text = QJsonDocument::fromJson(event.data).object().value("text").toString();
        m_events.append(event);
    }
}

void CompanionPhone::readFreely()
{
    if (m_socket)
        m_socket->setReadBufferSize(0);
}

QList<CompanionPhone::Event> CompanionPhone::events()
{
    read();
    return m_events;
}

QList<CompanionPhone::Event> CompanionPhone::events(const QByteArray &name)
{
    QList<Event> out;
    for (const Event &event : events()) {
        if (event.name == name)
            out.append(event);
    }
    return out;
}

bool CompanionPhone::closed()
{
    read();
    return !m_socket || (m_socket->state() == QAbstractSocket::UnconnectedState && m_socket->bytesAvailable() == 0);
}

void CompanionPhone::close()
{
    if (m_socket)
        m_socket->abort();
    m_socket.reset();
    m_buffer.clear();
    m_inBody = false;
    m_events.clear();
}
