#pragma once

#include "common/Result.h"

#include <QString>

// Writing the interview notes to the file the user chose, whole or not at all: a temporary file
// beside it, renamed over the name once every byte is on disk, so a failure leaves an older file
// of that name as it was. Any thread; blocking.
namespace NotesFile {

// `text` as UTF-8. The failure's description says where and why, for the user.
Result<void> write(const QString &path, const QString &text);

} // namespace NotesFile
