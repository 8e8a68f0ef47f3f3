#include "backend/EndpointURL.h"

#include "backend/Config.h"

QUrl EndpointURL::join(QUrl base, const QString &path)
{
    QString joined = base.path(QUrl::FullyEncoded);
    if (joined.endsWith(QLatin1Char('/')))
        joined.chop(1);
    joined += path;
    base.setPath(joined, QUrl::TolerantMode);
    return base;
}

QUrl EndpointURL::of(const QString &path)
{
    return join(Config::serverURL(), path);
}
