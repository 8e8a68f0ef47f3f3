#include "update/ArchiveListing.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <memory>

namespace {

using Entry = ArchiveListing::Entry;

struct ArchiveCloser {
    void operator()(archive *a) const { archive_read_free(a); }
};

QStringList components(const QString &path)
{
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    return path.split(separators, Qt::SkipEmptyParts);
}

bool isAbsolute(const QString &path)
{
    return path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('\\'));
}

// Resolves `target` lexically from the folder `from` (components below the archive root).
// Fails when ".." appears after a name or climbs above the top-level folder `top`.
bool resolvesInside(QStringList from, const QString &target, const QString &top)
{
    bool leading = true;
    for (const QString &part : components(target)) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (!leading || from.isEmpty())
                return false;
            from.removeLast();
            continue;
        }
        leading = false;
        from.append(part);
    }
    return !from.isEmpty() && from.first() == top;
}

} // namespace

bool ArchiveListing::staysInside(const QList<Entry> &entries)
{
    QSet<QString> links;
    for (const Entry &entry : entries) {
        if (isAbsolute(entry.path))
            return false;
        const QStringList parts = components(entry.path);
        if (parts.isEmpty() || parts.contains(QLatin1String("..")))
            return false;
        if (entry.type == Entry::Type::Other)
            return false;
        if (entry.type == Entry::Type::Symlink) {
            if (entry.linkTarget.isEmpty() || isAbsolute(entry.linkTarget))
                return false;
            QStringList folder = parts;
            folder.removeLast();
            if (!resolvesInside(folder, entry.linkTarget, parts.first()))
                return false;
            links.insert(parts.join(QLatin1Char('/')));
        }
    }
    // Nothing may be stored through a link: the unpacking tool would write wherever it points.
    for (const Entry &entry : entries) {
        QStringList parts = components(entry.path);
        parts.removeLast();
        for (QString prefix; !parts.isEmpty(); parts.removeFirst()) {
            prefix = prefix.isEmpty() ? parts.first() : prefix + QLatin1Char('/') + parts.first();
            if (links.contains(prefix))
                return false;
        }
    }
    return true;
}

Result<QList<Entry>> ArchiveListing::read(const QString &archivePath)
{
    const BackendError unreadable = BackendError::server(QStringLiteral("Couldn't unpack the update."));
    std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
    // The seekable reader takes the central directory as the truth, as unzip does.
    archive_read_support_format_zip_seekable(reader.get());
    const QByteArray path = QFile::encodeName(archivePath);
    if (archive_read_open_filename(reader.get(), path.constData(), 1 << 16) != ARCHIVE_OK)
        return unreadable;

    QList<Entry> entries;
    archive_entry *header = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &header);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return unreadable;
        Entry entry;
        const char *name = archive_entry_pathname(header);
        entry.path = name ? QString::fromUtf8(name) : QString();
        switch (archive_entry_filetype(header)) {
        case AE_IFREG:
            entry.type = Entry::Type::File;
            break;
        case AE_IFDIR:
            entry.type = Entry::Type::Folder;
            break;
        case AE_IFLNK: {
            entry.type = Entry::Type::Symlink;
            const char *target = archive_entry_symlink(header);
            entry.linkTarget = target ? QString::fromUtf8(target) : QString();
            break;
        }
        default:
            entry.type = Entry::Type::Other;
        }
        entries.append(entry);
    }
    return entries;
}

QList<Entry> ArchiveListing::scan(const QString &root)
{
    QList<Entry> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    while (it.hasNext()) {
        const QString path = it.next();
        Entry entry;
        entry.path = path.mid(prefix.size());
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
            entry.type = Entry::Type::Other;
        } else if (S_ISLNK(info.st_mode)) {
            entry.type = Entry::Type::Symlink;
            QByteArray target(PATH_MAX, '\0');
            const ssize_t length = ::readlink(QFile::encodeName(path).constData(), target.data(), target.size());
            entry.linkTarget = length > 0 ? QFile::decodeName(target.left(length)) : QString();
        } else if (S_ISDIR(info.st_mode)) {
            entry.type = Entry::Type::Folder;
        } else if (S_ISREG(info.st_mode)) {
            entry.type = Entry::Type::File;
        } else {
            entry.type = Entry::Type::Other;
        }
        entries.append(entry);
    }
    return entries;
}
