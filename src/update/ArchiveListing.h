#pragma once

#include "common/Result.h"

#include <QList>
#include <QString>

// What an update archive holds, and whether every entry stays inside the folder it belongs to.
// The rule is checked twice with the same function: on the archive's own listing before
// anything is unpacked, and on what the unpacking tool actually wrote, so a difference between
// two zip readers cannot slip a link past it. Any thread; no state.
namespace ArchiveListing {

struct Entry {
    enum class Type { File, Folder, Symlink, Other };
    QString path; // as stored, relative to the archive's root
    Type type = Type::File;
    QString linkTarget; // symlinks only, as stored

    bool operator==(const Entry &) const = default;
};

// The entries of a zip archive, read from its central directory without unpacking anything.
// Fails when the file is not a readable zip archive.
Result<QList<Entry>> read(const QString &archivePath);

// What is on disk below `root` (symlinks not followed), as paths relative to it.
QList<Entry> scan(const QString &root);

// True when no entry can reach outside its own top-level folder once unpacked and moved:
// no absolute path, no ".." component (with "/" or "\" as separator), nothing stored below a
// symlink, and every symlink target relative, with ".." only as leading components, resolving
// inside the top-level folder of the link itself. Devices, pipes and sockets are refused too.
bool staysInside(const QList<Entry> &entries);

} // namespace ArchiveListing
