#pragma once

#include "common/Result.h"

#include <QList>
#include <QSet>
#include <QString>

// What an update archive holds, whether every entry stays inside the folder it belongs to, and the
// unpacking that applies that rule to each entry as it is written. Any thread; no shared state.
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
// no absolute path, no ".." component (with "/" or "\" as separator; "." components count as
// nothing), nothing stored below a symlink, and every symlink target relative, with ".." only as
// leading components, resolving inside the top-level folder of the link itself. Devices, pipes
// and sockets are refused too.
bool staysInside(const QList<Entry> &entries);

// The same rule, one entry at a time in the order they are written.
class Guard {
public:
    // Whether `entry` stays inside, given the entries admitted before it; admits it when it does.
    bool admit(const Entry &entry);

private:
    QSet<QString> m_links;   // the normalised paths of admitted symlinks
    QSet<QString> m_folders; // every folder an admitted entry lies below
};

// Unpacks the zip archive into the existing folder `destination`, checking each entry with a Guard
// before it is written; nothing is written through a link, no file keeps set-id bits, and a
// damaged member (CRC) fails. On failure what was written stays for the caller to remove.
Result<void> unpack(const QString &archivePath, const QString &destination);

} // namespace ArchiveListing
