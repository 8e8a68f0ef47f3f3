#pragma once

#include "common/Result.h"

#include <QString>
#include <QStringList>
#include <QUuid>

// Where an update goes and how it is swapped in: pure path arithmetic and the install script,
// no I/O. The new bundle is unpacked beside the installed one, on the same file system, so the
// swap is two renames and the installed path always holds a complete copy.
struct InstallPlan {
    QString installed; // the running bundle
    QString staging;   // "tovrin-update-<uuid>" beside it
    QString archive;   // staging + "/Tovrin.zip"
    QString newBundle; // staging + "/Tovrin"
    QString backup;    // the old copy while the new one moves in

    enum class Access { Writable, ReadOnly };

    // The bundle that holds an executable: two levels above it (<bundle>/bin/tovrin).
    static QString bundleOf(const QString &executable);
    // Where the old copy waits during the swap: beside the installed one.
    static QString backupOf(const QString &installed);
    // The installed path whose backup `bundle` is, or empty when it is not a backup.
    static QString installedFromBackup(const QString &bundle);

    // A copy under /usr belongs to the package manager and one whose folder can't be written
    // can't be replaced: both fail with the text shown under "Update failed".
    static Result<InstallPlan> make(const QString &installed, Access folderAccess, const QUuid &id);

    // /bin/sh's arguments: "-c", the install script, then its name and positional parameters.
    // The paths reach the script only as quoted parameter expansions, never as program text.
    QStringList shellArguments(qint64 processId) const;
};
