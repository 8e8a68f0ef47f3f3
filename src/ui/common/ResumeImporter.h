#pragma once

#include <QFuture>
#include <QString>
#include <QUrl>

#include <optional>

class QWindow;

// Turns a file the user picks or drops into resume text. PDFs give their text layer (pages in
// order, trimmed at both ends; a PDF without one gives an empty text), every other file its bytes
// read as UTF-8, exactly as they are. A file that cannot be read gives none and shows nothing, so
// callers simply keep the resume they had.
//
// Only regular files are read (a directory, a FIFO, a device or a symlink loop gives none), and
// only up to a size a resume can plausibly have, so a stray huge file neither freezes the window
// nor replaces the resume with megabytes of noise.
namespace ResumeImporter {

// Above these a file yields none.
inline constexpr qint64 maxTextFileBytes = 8 * 1024 * 1024;
inline constexpr qint64 maxPdfFileBytes = 64 * 1024 * 1024;

// Reads `path` now. Any thread; touches no shared state (QtPdf serialises its own library).
std::optional<QString> text(const QString &path);
std::optional<QString> text(const QUrl &url); // local files only; another scheme gives none

// text(from:) on the global thread pool; the future resolves there. Continue with a context
// object (future.then(receiver, ...)) to get the result on the receiver's thread.
QFuture<std::optional<QString>> textInBackground(const QUrl &url);

// Shows the file chooser (the desktop portal's where one runs) for a PDF, plain text or Markdown
// file, then reads the chosen file in the background. Returns at once; the future resolves with
// none when the user cancels or the file yields nothing. Main thread only, with a QApplication;
// `parent` (may be null) is the window the chooser stays in front of.
QFuture<std::optional<QString>> pickFile(QWindow *parent = nullptr);

} // namespace ResumeImporter
