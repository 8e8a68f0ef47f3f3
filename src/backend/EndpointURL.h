#pragma once

#include <QString>
#include <QUrl>

// The address of one endpoint on the product server. Any thread (reads the configuration).
namespace EndpointURL {

// The configured server address with `path` ("/me", "/releases/latest.json") appended as path
// components: a base path ("https://host/api") is kept, and a base ending in "/" does not give a
// doubled slash.
QUrl of(const QString &path);

// The same join on a given base, for callers that already hold one.
QUrl join(QUrl base, const QString &path);

} // namespace EndpointURL
