#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QUrl>

// Plain HTTP exchanges a test makes itself, while serving the caller's event loop (loopback
// peers on the same thread keep working meanwhile).
namespace HttpProbe {

struct Response {
    bool answered = false; // an HTTP answer came
    int status = 0;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers; // names in lower case

    QByteArray header(const QByteArray &name) const;
    QJsonObject json() const;
};

// One request through Qt's HTTP client. `headers` are added as given.
Response call(const QByteArray &method, const QUrl &url, const QByteArray &body = {},
              const QList<QPair<QByteArray, QByteArray>> &headers = {}, int timeoutMs = 15000);

// Writes `bytes` on a new TCP connection to 127.0.0.1:`port` and returns everything read until
// the peer closes or `timeoutMs` passes; `closed` tells which.
QByteArray raw(quint16 port, const QByteArray &bytes, int timeoutMs = 10000, bool *closed = nullptr);

} // namespace HttpProbe
