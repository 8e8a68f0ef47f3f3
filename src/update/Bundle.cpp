#include "update/Bundle.h"

#include "backend/Config.h"
#include "update/InstallPlan.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <unistd.h>

namespace {

// The manifest is a few dozen bytes; anything much larger is not one.
constexpr qint64 maxManifestBytes = 4096;

bool writable(const QString &path)
{
    return ::access(QFile::encodeName(path).constData(), W_OK) == 0;
}

} // namespace

QString Bundle::manifestPath(const QString &folder)
{
    return folder + QLatin1String("/share/tovrin/bundle.json");
}

std::optional<QString> Bundle::markedVersion(const QString &folder)
{
    const QFileInfo executable(folder + QLatin1String("/bin/tovrin"));
    if (!executable.isFile() || !executable.isExecutable())
        return std::nullopt;
    QFile file(manifestPath(folder));
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxManifestBytes)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    const QJsonObject object = document.object();
    const QString version = object.value(QLatin1String("version")).toString();
    if (object.value(QLatin1String("id")).toString() != QLatin1String(appId) || version.isEmpty())
        return std::nullopt;
    return version;
}

Result<QString> Bundle::replaceable(const QString &executable)
{
    const QString canonical = QFileInfo(executable).canonicalFilePath();
    const QString running = canonical.isEmpty() ? QDir::cleanPath(executable) : canonical;
    const QString folder = InstallPlan::bundleOf(running);
    const bool shared = folder == QLatin1String("/usr") ||
                        (folder.startsWith(QLatin1String("/usr/")) && !folder.startsWith(QLatin1String("/usr/local")));
    if (shared)
        return BackendError::server(QStringLiteral("Tovrin was installed by your package manager; update it there."));
    const bool ownProgram =
        !canonical.isEmpty() && QFileInfo(folder + QLatin1String("/bin/tovrin")).canonicalFilePath() == canonical;
    if (!ownProgram || !markedVersion(folder) || !writable(folder) || !writable(QFileInfo(folder).path()))
        return BackendError::server(
            QStringLiteral("This copy of Tovrin can't update itself; download the new version from %1.")
                .arg(Config::serverURL().toString()));
    return folder;
}
