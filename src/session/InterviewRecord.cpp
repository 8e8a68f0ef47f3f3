#include "session/InterviewRecord.h"

void InterviewRecord::begin(const QString &question, const QDateTime &at)
{
    ++m_begins;
    if (!m_answers.isEmpty() && !m_answers.constLast().finished)
        m_answers.removeLast();
    m_answers.append({question, {}, at});
    if (m_answers.size() > maxAnswers)
        m_answers.remove(0, m_answers.size() - maxAnswers);
}

void InterviewRecord::append(const QString &piece)
{
    if (!m_answers.isEmpty() && !m_answers.constLast().finished)
        m_answers.last().answer += piece;
}

void InterviewRecord::end(bool incomplete)
{
    if (m_answers.isEmpty() || m_answers.constLast().finished)
        return;
    Answer &newest = m_answers.last();
    newest.finished = true;
    newest.incomplete = incomplete && !newest.answer.isEmpty();
}

void InterviewRecord::addLine(TranscriptLine::Speaker speaker, const QString &text, const QDateTime &at)
{
    m_lines.append({speaker, text, at});
    if (m_lines.size() > maxLines)
        m_lines.removeFirst();
}
