#include "common/SpeechGrant.h"

namespace {

int portOf(const QUrl &url)
{
    const QString scheme = url.scheme();
    const int fallback = scheme == QLatin1String("https") || scheme == QLatin1String("wss") ? 443 : 80;
    return url.port(fallback);
}

} // namespace

QUrl SpeechGrant::sameServer(const QUrl &productServer, const QString &offered)
{
    const QUrl url(offered, QUrl::StrictMode);
    const QString wanted = productServer.scheme() == QLatin1String("https")  ? QStringLiteral("wss")
                           : productServer.scheme() == QLatin1String("http") ? QStringLiteral("ws")
                                                                             : QString();
    if (wanted.isEmpty() || !url.isValid() || url.scheme() != wanted || url.host().isEmpty() ||
        url.host().compare(productServer.host(), Qt::CaseInsensitive) != 0 || portOf(url) != portOf(productServer) ||
        !url.userInfo().isEmpty() || (!url.path().isEmpty() && url.path() != QLatin1String("/")) || url.hasQuery() ||
        url.hasFragment())
        return {};
    QUrl base;
    base.setScheme(url.scheme());
    base.setHost(url.host());
    base.setPort(url.port());
    return base;
}
