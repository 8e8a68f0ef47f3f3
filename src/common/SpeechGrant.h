#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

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
    // The language codes the recogniser at `serviceBase` has models for; none: it was not named
    // (the stream's own service, which streams every language the client offers).
    std::optional<QStringList> languages;

    bool operator==(const SpeechGrant &) const = default;

    // `offered` as a service base when it names the product server itself: the same host and
    // port, ws for http and wss for https, no user, path, query or fragment. Else empty, so a token
    // is never sent anywhere else. Pure.
    static QUrl sameServer(const QUrl &productServer, const QString &offered);
};
