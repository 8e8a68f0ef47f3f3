#include "update/InstallPlan.h"

#include <QDir>
#include <QFileInfo>

namespace {

const QString backupSuffix = QStringLiteral(".update-backup");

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

InstallPlan InstallPlan::make(const QString &installed, const QUuid &id)
{
    const QString path = QDir::cleanPath(installed);
    const QString folder = QFileInfo(path).path();
    InstallPlan plan;
    plan.installed = path;
    plan.staging = QDir(folder).filePath(QLatin1String("tovrin-update-") + id.toString(QUuid::WithoutBraces));
    plan.archive = plan.staging + QLatin1String("/Tovrin.zip");
    plan.newBundle = plan.staging + QLatin1String("/Tovrin");
    plan.backup = backupOf(path);
    return plan;
}
