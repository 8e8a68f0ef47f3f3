#include "update/Release.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace {

BackendError notValid()
{
    return BackendError::other(QStringLiteral("The release information from the server is not valid."));
}

} // namespace

Result<Release> Release::decode(const QByteArray &body)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return notValid();
    const QJsonObject object = document.object();

    Release release;
    const std::pair<const char *, QString *> required[] = {
        {"version", &release.version}, {"zip", &release.zip}, {"sha256", &release.sha256}};
    for (const auto &[key, field] : required) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (!value.isString())
            return notValid();
        *field = value.toString();
    }
    const std::pair<const char *, std::optional<QString> *> optional[] = {{"notes", &release.notes},
                                                                          {"signature", &release.signature}};
    for (const auto &[key, field] : optional) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isUndefined() || value.isNull())
            continue;
        if (!value.isString())
            return notValid();
        *field = value.toString();
    }
    return release;
}
