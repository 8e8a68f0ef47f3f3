#include "backend/Config.h"

#include "AppInfo.h"

#include <QtGlobal>

#include <optional>

namespace {

// A base URL is usable when it parses strictly and names a scheme and a host; the value is
// taken exactly as written.
std::optional<QUrl> usableURL(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

bool isPlaceholder(const QString &value)
{
    return value.startsWith(QLatin1String("__"));
}

} // namespace

QUrl Config::serverURL(const QString *environment, const QString &builtIn)
{
    if (environment) {
        if (auto url = usableURL(*environment))
            return *url;
    }
    if (!isPlaceholder(builtIn)) {
        if (auto url = usableURL(builtIn))
            return *url;
    }
    return QUrl(QStringLiteral("http://127.0.0.1:8787"));
}

QString Config::appVersion(const QString &builtIn)
{
    if (builtIn.isEmpty() || isPlaceholder(builtIn))
        return QStringLiteral("0.0.0");
    return builtIn;
}

QUrl Config::serverURL()
{
    const QString builtIn = QString::fromUtf8(AppInfo::serverURL);
    if (!qEnvironmentVariableIsSet("TOVRIN_SERVER"))
        return serverURL(nullptr, builtIn);
    const QString environment = qEnvironmentVariable("TOVRIN_SERVER");
    return serverURL(&environment, builtIn);
}

QString Config::appVersion()
{
    return appVersion(QString::fromUtf8(AppInfo::shortVersion));
}
