#include "session/InterviewNotes.h"

#include <QStringList>
#include <QTimeZone>

namespace {

QString speakerName(TranscriptLine::Speaker speaker)
{
    return speaker == TranscriptLine::Speaker::Interviewer ? QStringLiteral("Interviewer") : QStringLiteral("You");
}

// In the zone the notes were saved in: the engine keeps its times in UTC.
QString timeOf(const QDateTime &at, const QDateTime &savedAt)
{
    return at.toTimeZone(savedAt.timeZone()).toString(QStringLiteral("HH:mm:ss"));
}

// A fence line: up to three spaces, then three or more backticks or tildes. Sets the fence's
// character and length.
bool isFence(const QString &line, QChar &mark, qsizetype &length)
{
    qsizetype i = 0;
    while (i < line.size() && i < 3 && line.at(i) == u' ')
        ++i;
    if (i >= line.size() || (line.at(i) != u'`' && line.at(i) != u'~'))
        return false;
    const QChar c = line.at(i);
    qsizetype n = 0;
    while (i + n < line.size() && line.at(i + n) == c)
        ++n;
    if (n < 3)
        return false;
    mark = c;
    length = n;
    return true;
}

} // namespace

namespace InterviewNotes {

QString verbatim(const QString &text)
{
    QString out;
    out.reserve(text.size() + text.size() / 8);
    bool lineStart = true;
    bool afterBreak = false;
    for (const QChar c : text.trimmed()) {
        // A line break and the blanks around it become one space.
        if (c == u'\n' || c == u'\r') {
            if (!out.endsWith(u' '))
                out += u' ';
            afterBreak = true;
            continue;
        }
        if (afterBreak && c.isSpace())
            continue;
        afterBreak = false;
        switch (c.unicode()) {
        case '\\': case '`': case '*': case '_': case '[': case ']': case '<': case '>':
        case '#': case '|': case '~': case '&':
            out += u'\\';
            break;
        case '-': case '+': case '=':
            // A list item, a rule or a heading underline only at the start of a paragraph.
            if (lineStart)
                out += u'\\';
            break;
        default:
            break;
        }
        out += c;
        if (!c.isSpace())
            lineStart = false;
    }
    // "1. " at the start would begin a numbered list.
    qsizetype digits = 0;
    while (digits < out.size() && out.at(digits).isDigit())
        ++digits;
    if (digits > 0 && digits < out.size() && (out.at(digits) == u'.' || out.at(digits) == u')'))
        out.insert(digits, u'\\');
    return out;
}

QString closedAnswer(const QString &answer)
{
    QString text = answer;
    while (!text.isEmpty() && text.back().isSpace())
        text.chop(1);
    bool open = false;
    QChar openMark;
    qsizetype openLength = 0;
    for (const QString &line : text.split(u'\n')) {
        QChar mark;
        qsizetype length = 0;
        if (!isFence(line, mark, length))
            continue;
        if (!open) {
            open = true;
            openMark = mark;
            openLength = length;
        } else if (mark == openMark && length >= openLength &&
                   line.trimmed().size() == line.trimmed().count(mark)) {
            open = false;
        }
    }
    if (open)
        text += u'\n' + QString(openLength, openMark);
    return text;
}

QString markdown(const InterviewRecord &record, const QDateTime &savedAt)
{
    QString out;
    out += QStringLiteral("# Interview notes\n\n");
    out += QStringLiteral("Saved %1 at %2.\n\n")
               .arg(savedAt.toString(QStringLiteral("yyyy-MM-dd")), savedAt.toString(QStringLiteral("HH:mm")));

    out += QStringLiteral("## Questions and answers\n\n");
    if (record.answers().isEmpty())
        out += QStringLiteral("No questions were asked.\n\n");
    int number = 0;
    for (const InterviewRecord::Answer &entry : record.answers()) {
        out += QStringLiteral("### %1. %2\n\n").arg(++number).arg(verbatim(entry.question));
        out += QStringLiteral("*Asked at %1.*\n\n").arg(timeOf(entry.askedAt, savedAt));
        const QString answer = closedAnswer(entry.answer);
        if (!answer.isEmpty())
            out += answer + QStringLiteral("\n\n");
        if (!entry.finished)
            out += QStringLiteral("*Still being answered when these notes were saved.*\n\n");
        else if (answer.isEmpty())
            out += QStringLiteral("*No answer.*\n\n");
        else if (entry.incomplete)
            out += QStringLiteral("*The answer was cut off here.*\n\n");
    }

    out += QStringLiteral("## Transcript\n\n");
    if (record.transcript().isEmpty())
        out += QStringLiteral("Nothing was transcribed.\n\n");
    for (const InterviewRecord::Line &line : record.transcript())
        out += QStringLiteral("**%1** (%2): %3\n\n").arg(speakerName(line.speaker), timeOf(line.at, savedAt), verbatim(line.text));

    out.chop(1); // one newline at the end
    return out;
}

QString suggestedFileName(const QDateTime &savedAt)
{
    return QStringLiteral("Interview notes %1.md").arg(savedAt.toString(QStringLiteral("yyyy-MM-dd HHmm")));
}

} // namespace InterviewNotes
