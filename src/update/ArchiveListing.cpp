#include "update/ArchiveListing.h"

#include <QDirIterator>
#include <QFileInfo>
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

// The path's components: "/" and "\\" both separate, and "." is no component at all (what the file
// system makes of "Tovrin/./up" is "Tovrin/up").
QStringList components(const QString &path)
{
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    QStringList parts = path.split(separators, Qt::SkipEmptyParts);
    parts.removeAll(QStringLiteral("."));
    return parts;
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

Entry entryOf(archive_entry *header)
{
    Entry entry;
    const char *name = archive_entry_pathname(header);
    entry.path = name ? QString::fromUtf8(name) : QString();
    switch (archive_entry_filetype(header)) {
    case AE_IFREG:
        // A hard link would share its data with a file the guard has not seen written.
        entry.type = archive_entry_hardlink(header) ? Entry::Type::Other : Entry::Type::File;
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
    return entry;
}

struct WriterCloser {
    void operator()(archive *a) const { archive_write_free(a); }
};

} // namespace

bool ArchiveListing::Guard::admit(const Entry &entry)
{
    if (isAbsolute(entry.path) || entry.type == Entry::Type::Other)
        return false;
    const QStringList parts = components(entry.path);
    if (parts.isEmpty() || parts.contains(QLatin1String("..")))
        return false;
    // Nothing may be stored through a link: it would land wherever the link points.
    QString prefix;
    QStringList folders;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        prefix = prefix.isEmpty() ? parts[i] : prefix + QLatin1Char('/') + parts[i];
        if (m_links.contains(prefix))
            return false;
        folders << prefix;
    }
    const QString path = parts.join(QLatin1Char('/'));
    if (entry.type == Entry::Type::Symlink) {
        if (entry.linkTarget.isEmpty() || isAbsolute(entry.linkTarget) || m_folders.contains(path))
            return false;
        if (!resolvesInside(parts.mid(0, parts.size() - 1), entry.linkTarget, parts.first()))
            return false;
        m_links.insert(path);
    }
    for (const QString &folder : folders)
        m_folders.insert(folder);
    return true;
}

bool ArchiveListing::staysInside(const QList<Entry> &entries)
{
    Guard guard;
    for (const Entry &entry : entries) {
        if (!guard.admit(entry))
            return false;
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
        entries.append(entryOf(header));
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

Result<void> ArchiveListing::unpack(const QString &archivePath, const QString &destination)
{
    const BackendError failed = BackendError::server(QStringLiteral("Couldn't unpack the update."));
    // Without links in the destination's own path, the writer's link check below covers only what
    // the archive made.
    const QString root = QFileInfo(destination).canonicalFilePath();
    if (root.isEmpty())
        return failed;
    std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
    archive_read_support_format_zip_seekable(reader.get());
    if (archive_read_open_filename(reader.get(), QFile::encodeName(archivePath).constData(), 1 << 16) != ARCHIVE_OK)
        return failed;
    std::unique_ptr<archive, WriterCloser> writer(archive_write_disk_new());
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);

    Guard guard;
    archive_entry *header = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &header);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK)
            return failed;
        const Entry entry = entryOf(header);
        if (!guard.admit(entry))
            return failed;
        const QString target = root + QLatin1Char('/') + components(entry.path).join(QLatin1Char('/'));
        archive_entry_copy_pathname(header, QFile::encodeName(target).constData());
        // Owner read/write (and search on folders) always; no set-id or sticky bits.
        const mode_t owner = entry.type == Entry::Type::Folder ? 0700 : 0600;
        archive_entry_set_perm(header, (archive_entry_perm(header) & 0777) | owner);
        if (archive_write_header(writer.get(), header) != ARCHIVE_OK)
            return failed;
        if (entry.type == Entry::Type::File) {
            const void *block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int read = ARCHIVE_OK;
            while ((read = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                    return failed;
            }
            if (read != ARCHIVE_EOF)
                return failed;
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return failed;
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return failed;
    return {};
}
