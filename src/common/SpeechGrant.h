#pragma once

#include <QString>
#include <QUrl>

// What the product server hands out for one speech connection: the token, and where to use it
// when the server recognises speech itself.
struct SpeechGrant {
    SpeechGrant(QString token = {}, QUrl serviceBase = {})
        : token(std::move(token)), serviceBase(std::move(serviceBase))
    {
    }

    QString token;
    // ws:// or wss:// scheme, host and port; empty: the stream's own service.
    QUrl serviceBase;

    bool operator==(const SpeechGrant &) const = default;

    // `offered` as a service base when it names the product server itself: the same host and
    // port, ws for http and wss for https, no user, path, query or fragment. Else empty, so a token
    // is never sent anywhere else. Pure.
    static QUrl sameServer(const QUrl &productServer, const QString &offered);
};
