#include "common/RegularFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// `verb` is "open" or "read".
BackendError systemError(QLatin1String verb, const QString &path, int error)
{
    return BackendError::other(
        QStringLiteral("Can't %1 %2: %3.").arg(verb, path, QString::fromLocal8Bit(std::strerror(error))));
}

QString sizeText(qint64 bytes)
{
    constexpr qint64 mb = 1024 * 1024;
    return bytes % mb == 0 ? QStringLiteral("%1 MB").arg(bytes / mb) : QStringLiteral("%1 KB").arg(bytes / 1024);
}

} // namespace

Result<int> RegularFile::open(const QString &path)
{
    // O_NONBLOCK: opening a FIFO for reading otherwise waits for a writer.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return systemError(QLatin1String("open"), path, errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return systemError(QLatin1String("open"), path, error);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return BackendError::other(S_ISDIR(info.st_mode) ? QStringLiteral("%1 is a directory, not a file.").arg(path)
                                                         : QStringLiteral("%1 is not a regular file.").arg(path));
    }
    // Reads of a regular file are what they are; later readers expect a blocking descriptor.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

Result<QByteArray> RegularFile::readAll(int fd, const QString &path, qint64 maxBytes)
{
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return systemError(QLatin1String("read"), path, error);
        }
        if (n == 0)
            break;
        // Counted as read, not taken from fstat: the file may grow meanwhile.
        if (bytes.size() + n > maxBytes) {
            ::close(fd);
            return BackendError::other(QStringLiteral("%1 is larger than %2.").arg(path, sizeText(maxBytes)));
        }
        bytes.append(buffer, qsizetype(n));
    }
    ::close(fd);
    return bytes;
}
