#pragma once

#include <QString>
#include <QStringList>

// PDFs made with QPdfWriter for tests and benchmarks. Needs a QGuiApplication.
namespace PdfFixture {

// One page per entry; an entry is drawn as lines of text (split at "\n", each line drawn as
// given, spaces included) so the PDF has a real text layer. An entry of exactly "<image>" becomes
// a page holding only a picture, with no text layer.
void write(const QString &path, const QStringList &pages);

// A one-page PDF written by hand, each line one text-showing operator with its characters exactly
// as given (Latin-1, Helvetica), spaces included: QPdfWriter drops white space, this keeps it.
void writeLines(const QString &path, const QStringList &lines);

inline const QString imageOnly = QStringLiteral("<image>");

} // namespace PdfFixture
