#include "update/InstallPlan.h"

#include <QDir>
#include <QFileInfo>

namespace {

const QString backupSuffix = QStringLiteral(".update-backup");

// $1 the running application's process id, $2 the installed bundle, $3 the new bundle, $4 the
// staging folder, $5 the backup path. Ignoring the usual termination signals keeps a logout from
// stopping it between its two renames. After a failed swap the old copy, back in place, is the
// one started again.
const char *const installScript = R"(trap '' HUP INT TERM QUIT PIPE
while kill -0 "$1" 2>/dev/null; do sleep 0.2; done
if mv -T -- "$2" "$5"; then
  if mv -T -- "$3" "$2"; then
    rm -rf -- "$5"
  else
    mv -T -- "$5" "$2"
  fi
fi
if [ -x "$2/bin/tovrin" ]; then
  "$2/bin/tovrin" </dev/null >/dev/null 2>&1 &
fi
rm -rf -- "$4"
)";

bool isPackageManaged(const QString &path)
{
    return path == QLatin1String("/usr") || path.startsWith(QLatin1String("/usr/"));
}

} // namespace

QString InstallPlan::bundleOf(const QString &executable)
{
    return QDir::cleanPath(executable + QLatin1String("/../.."));
}

QString InstallPlan::backupOf(const QString &installed)
{
    return installed + backupSuffix;
}

QString InstallPlan::installedFromBackup(const QString &bundle)
{
    if (!bundle.endsWith(backupSuffix) || bundle.size() == backupSuffix.size() ||
        bundle.at(bundle.size() - backupSuffix.size() - 1) == QLatin1Char('/'))
        return {};
    return bundle.chopped(backupSuffix.size());
}

Result<InstallPlan> InstallPlan::make(const QString &installed, Access folderAccess, const QUuid &id)
{
    const QString path = QDir::cleanPath(installed);
    if (isPackageManaged(path))
        return BackendError::server(
            QStringLiteral("This copy of Tovrin is managed by your package manager; update it there."));
    const QString folder = QFileInfo(path).path();
    if (folderAccess == Access::ReadOnly)
        return BackendError::server(QStringLiteral("Tovrin can't replace itself in %1.").arg(folder));

    InstallPlan plan;
    plan.installed = path;
    plan.staging = QDir(folder).filePath(QLatin1String("tovrin-update-") + id.toString(QUuid::WithoutBraces));
    plan.archive = plan.staging + QLatin1String("/Tovrin.zip");
    plan.newBundle = plan.staging + QLatin1String("/Tovrin");
    plan.backup = backupOf(path);
    return plan;
}

QStringList InstallPlan::shellArguments(qint64 processId) const
{
    return {QStringLiteral("-c"),
            QString::fromUtf8(installScript),
            QStringLiteral("tovrin-update"),
            QString::number(processId),
            installed,
            newBundle,
            staging,
            backup};
}
