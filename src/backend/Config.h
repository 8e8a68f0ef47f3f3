#pragma once

#include <QString>
#include <QUrl>

// Where the product server is and which version we report. Computed afresh on every read.
namespace Config {

// TOVRIN_SERVER if it parses as a URL, else the built-in URL unless it is an unfilled "__"
// placeholder, else http://127.0.0.1:8787.
QUrl serverURL();

// The project version, or "0.0.0" when the build left it as a "__" placeholder.
QString appVersion();

// The same rules over explicit inputs, so tests can drive the built-in values.
QUrl serverURL(const QString *environment, const QString &builtIn);
QString appVersion(const QString &builtIn);

} // namespace Config
