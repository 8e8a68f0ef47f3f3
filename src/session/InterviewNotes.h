#pragma once

#include "session/InterviewRecord.h"

#include <QDateTime>
#include <QString>

// The interview notes a user saves: the record's questions with their answers, then its
// transcript, as one Markdown document. Pure; every time is shown in the zone of `savedAt`.
namespace InterviewNotes {

QString markdown(const InterviewRecord &record, const QDateTime &savedAt);

// `text` to be read verbatim in Markdown: characters that would start formatting are escaped and
// line breaks become spaces (a transcript line or a question is one paragraph).
QString verbatim(const QString &text);

// An answer ready to stand in the notes: without trailing blanks, and a code block it leaves open
// (an answer cut off mid-code) closed, so the rest of the document is not swallowed by it.
QString closedAnswer(const QString &answer);

// The file name offered when saving: "Interview notes 2025-03-01 0930.md".
QString suggestedFileName(const QDateTime &savedAt);

} // namespace InterviewNotes
