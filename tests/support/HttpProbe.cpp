#include "support/HttpProbe.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTimer>

QByteArray HttpProbe::Response::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key == name)
            return value;
    }
    return {};
}

QJsonObject HttpProbe::Response::json() const
{
    return QJsonDocument::fromJson(body).object();
}

HttpProbe::Response HttpProbe::call(const QByteArray &method, const QUrl &url, const QByteArray &body,
                                    const QList<QPair<QByteArray, QByteArray>> &headers, int timeoutMs)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    if (!body.isEmpty() && !request.hasRawHeader("content-type"))
        request.setRawHeader("content-type", "application/json");
    QNetworkReply *reply = manager.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    Response response;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    response.answered = status.isValid();
    response.status = status.toInt();
    response.body = reply->readAll();
    for (const auto &[name, value] : reply->rawHeaderPairs())
        response.headers.append({name.toLower(), value});
    delete reply;
    return response;
}

QByteArray HttpProbe::raw(quint16 port, const QByteArray &bytes, int timeoutMs, bool *closed)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    QByteArray received;
    bool ended = false;
    if (socket.waitForConnected(5000)) {
        socket.write(bytes);
        QDeadlineTimer deadline(timeoutMs);
        QEventLoop loop;
        QObject::connect(&socket, &QTcpSocket::readyRead, &loop, [&] { received += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, &loop, [&] {
            ended = true;
            loop.quit();
        });
        QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, [&] {
            ended = true;
            loop.quit();
        });
        QTimer::singleShot(int(deadline.remainingTime()), &loop, &QEventLoop::quit);
        if (socket.state() == QAbstractSocket::ConnectedState)
            loop.exec();
        received += socket.readAll();
    }
    if (closed)
        *closed = ended;
    return received;
}
