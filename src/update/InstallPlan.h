#pragma once

#include <QString>
#include <QStringList>
#include <QUuid>

// Where an update goes: pure path arithmetic, no I/O. The new bundle is unpacked beside the
// installed one, on the same file system, so the hand-over (HandOver.h) swaps them in one
// exchange and the installed path always holds a complete copy.
struct InstallPlan {
    QString installed; // the running bundle
    QString staging;   // "tovrin-update-<uuid>" beside it
    QString archive;   // staging + "/Tovrin.zip"
    QString newBundle; // staging + "/Tovrin"
    QString backup;    // the old copy while the new one moves in, where two renames stand in for the exchange

    // The bundle that holds an executable: two levels above it (<bundle>/bin/tovrin).
    static QString bundleOf(const QString &executable);
    // Where the old copy waits during the swap: beside the installed one.
    static QString backupOf(const QString &installed);
    // The installed path whose backup `bundle` is, or empty when it is not a backup.
    static QString installedFromBackup(const QString &bundle);

    // The plan for replacing `installed`, a bundle Bundle::replaceable() accepted.
    static InstallPlan make(const QString &installed, const QUuid &id);
};
