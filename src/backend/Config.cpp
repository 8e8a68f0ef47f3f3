#include "backend/Config.h"
// stub: to be implemented
QUrl Config::serverURL() { return QUrl(QStringLiteral("http://127.0.0.1:8787")); }
QString Config::appVersion() { return QStringLiteral("0.0.0"); }
QUrl Config::serverURL(const QString *, const QString &) { return serverURL(); }
QString Config::appVersion(const QString &) { return appVersion(); }
