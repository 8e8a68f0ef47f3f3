/*
 * Encodes the notes as UTF-8 and writes them through QSaveFile; a step that fails returns at once,
 * with its reason set into one shared message that names the absolute path.
 */
#include "session/NotesFile.h"

#include <QFileInfo>
#include <QSaveFile>

namespace NotesFile {

Result<void> write(const QString &path, const QString &text)
{
    const auto failed = [&](const QString &reason) {
        return BackendError::other(QStringLiteral("The interview notes couldn't be saved to \u201c%1\u201d: %2.")
                                       .arg(QFileInfo(path).absoluteFilePath(), reason));
    };
    if (QFileInfo(path).isDir())
        return failed(QStringLiteral("it is a folder"));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return failed(file.errorString());
    const QByteArray bytes = text.toUtf8();
    if (file.write(bytes) != bytes.size()) {
        // Read before cancelWriting(), so it tells why the write itself failed.
        const QString reason = file.errorString();
        file.cancelWriting();
        return failed(reason);
    }
    if (!file.commit())
        return failed(file.errorString());
    return {};
}

} // namespace NotesFile
