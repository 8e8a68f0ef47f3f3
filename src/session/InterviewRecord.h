#pragma once

#include "common/TranscriptLine.h"

#include <QDateTime>
#include <QList>
#include <QString>

// What the session keeps of an interview for looking back and for the notes: its questions with
// their answers (the newest 200) and every committed transcript line with its time (the newest
// 10 000), longer than the rolling transcript that answers are asked with. Held in memory only.
// A value owned by the session engine; main thread only.
class InterviewRecord {
public:
    struct Answer {
        QString question;
        QString answer;
        QDateTime askedAt;
        bool finished = false;   // ended: complete, failed, or stopped by Clear
        bool incomplete = false; // ended before the whole answer came, with some of its text
        bool operator==(const Answer &) const = default;
    };
    struct Line {
        TranscriptLine::Speaker speaker;
        QString text;
        QDateTime at;
        bool operator==(const Line &) const = default;
    };

    static constexpr qsizetype maxAnswers = 200;
    static constexpr qsizetype maxLines = 10000;

    // A new question. The newest entry gives way when it never finished: a newer request
    // cancelled it, and one entry per question asked is what the user looks back on.
    void begin(const QString &question, const QDateTime &at);
    // Text for the newest entry, while it runs.
    void append(const QString &piece);
    // The newest entry ends; nothing happens when it has already.
    void end(bool incomplete);
    void addLine(TranscriptLine::Speaker speaker, const QString &text, const QDateTime &at);

    const QList<Answer> &answers() const { return m_answers; }
    const QList<Line> &transcript() const { return m_lines; }
    // Counts every begin(), replacing or not: a view tells a new question by it.
    quint64 begins() const { return m_begins; }

private:
    QList<Answer> m_answers;
    QList<Line> m_lines;
    quint64 m_begins = 0;
};
