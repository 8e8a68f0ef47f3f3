#pragma once

// Zip archives for the update tests: real ones made by Info-ZIP's `zip` from a folder, and
// hostile ones (names and links no zip tool would store) written entry by entry with libarchive.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTest>

#include <archive.h>
#include <archive_entry.h>

namespace ZipFixture {

struct Item {
    QString path;
    QByteArray content; // files
    QString linkTarget; // non-empty: a symlink
    bool folder = false;
};

// `zip -qry` of `folder` (a name inside `workingDirectory`) into `archive`; symlinks stored as links.
inline bool zipFolder(const QString &workingDirectory, const QString &folder, const QString &archive)
{
    QProcess zip;
    zip.setWorkingDirectory(workingDirectory);
    zip.start(QStringLiteral("zip"), {QStringLiteral("-qry"), QStringLiteral("-X"), archive, folder});
    return zip.waitForFinished(60000) && zip.exitStatus() == QProcess::NormalExit && zip.exitCode() == 0;
}

inline bool craft(const QString &archivePath, const QList<Item> &items)
{
    archive *writer = archive_write_new();
    archive_write_set_format_zip(writer);
    bool ok = archive_write_open_filename(writer, QFile::encodeName(archivePath).constData()) == ARCHIVE_OK;
    for (const Item &item : items) {
        if (!ok)
            break;
        archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.toUtf8().constData());
        if (!item.linkTarget.isEmpty()) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_perm(entry, 0777);
            archive_entry_set_symlink(entry, item.linkTarget.toUtf8().constData());
        } else if (item.folder) {
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0755);
            archive_entry_set_size(entry, item.content.size());
        }
        ok = archive_write_header(writer, entry) == ARCHIVE_OK;
        if (ok && item.linkTarget.isEmpty() && !item.folder)
            ok = archive_write_data(writer, item.content.constData(), size_t(item.content.size())) ==
                 la_ssize_t(item.content.size());
        archive_entry_free(entry);
    }
    ok = archive_write_close(writer) == ARCHIVE_OK && ok;
    archive_write_free(writer);
    return ok;
}

} // namespace ZipFixture
