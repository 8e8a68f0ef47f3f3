#pragma once

#include "common/Result.h"

#include <QByteArray>
#include <QString>

// Reading files named from outside (an environment variable, the command line). Only regular
// files are read: a FIFO without a writer would block the open for ever, and a device such as
// /dev/zero never ends. Safe from any thread.
namespace RegularFile {

// A read-only descriptor (close-on-exec, blocking reads) for `path` when it names a regular file;
// the caller closes it. Opening never blocks. Fails with a message for the user.
Result<int> open(const QString &path);

// The rest of the file behind `fd` (which this closes) when it is at most `maxBytes` long; a
// larger one is refused, not truncated. `path` names the file in messages.
Result<QByteArray> readAll(int fd, const QString &path, qint64 maxBytes);

} // namespace RegularFile
