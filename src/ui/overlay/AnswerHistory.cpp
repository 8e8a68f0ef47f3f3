/*
 * Turns one index, m_index, into what the overlay shows: a stored entry from the session's record,
 * or the session's own live fields at the last position. The getters go through browsedEntry(),
 * which picks between the two, so no answer text is copied here. Session signals are passed on
 * only while the last position is shown. Navigation goes through moveTo(), which announces a move
 * only when the index changes.
 */
#include "ui/overlay/AnswerHistory.h"

#include "session/SessionController.h"

#include <algorithm>
#include <utility>

AnswerHistory::AnswerHistory(QObject *parent) : QObject(parent) {}

void AnswerHistory::setSession(SessionController *session)
{
    if (session == m_session)
        return;
    // Without this the former session would go on signalling into a view that now reads from
    // another one.
    if (m_session)
        disconnect(m_session, nullptr, this, nullptr);
    m_session = session;
    if (session) {
        connect(session, &SessionController::historyChanged, this, &AnswerHistory::historyChanged);
        // The latest position shows the session's fields as they change.
        connect(session, &SessionController::questionChanged, this, [this] {
            if (atLatest())
                Q_EMIT questionChanged();
        });
        connect(session, &SessionController::answerChanged, this, [this] {
            if (atLatest())
                Q_EMIT answerChanged();
        });
        connect(session, &SessionController::isAnsweringChanged, this, [this] {
            if (atLatest())
                Q_EMIT answeringChanged();
        });
        // The starting values historyChanged() compares with, so that the first change after
        // attaching is not taken for a new question.
        m_begins = session->record().begins();
        m_currentEntry = session->currentEntry();
    }
    m_index = std::max(0, count() - 1);
    Q_EMIT sessionChanged();
    Q_EMIT positionChanged();
    Q_EMIT questionChanged();
    Q_EMIT answerChanged();
    Q_EMIT answeringChanged();
}

int AnswerHistory::count() const
{
    if (!m_session)
        return 0;
    const int entries = int(m_session->record().answers().size());
    // With 3 entries and currentEntry() at -1 the count is 4, index 3 being the emptied area; with
    // a current entry it is 3, and index 2 shows the live fields. No entries give 0, with no extra
    // position.
    return entries + (entries > 0 && m_session->currentEntry() < 0 ? 1 : 0);
}

int AnswerHistory::browsedEntry() const
{
    return atLatest() ? -1 : m_index;
}

QString AnswerHistory::question() const
{
    if (!m_session)
        return {};
    const int entry = browsedEntry();
    return entry < 0 ? m_session->question() : m_session->record().answers().at(entry).question;
}

QString AnswerHistory::answer() const
{
    if (!m_session)
        return {};
    const int entry = browsedEntry();
    return entry < 0 ? m_session->answer() : m_session->record().answers().at(entry).answer;
}

bool AnswerHistory::answering() const
{
    return m_session && atLatest() && m_session->isAnswering();
}

QString AnswerHistory::askedAt() const
{
    const int entry = browsedEntry();
    if (!m_session || entry < 0)
        return {};
    return m_session->record().answers().at(entry).askedAt.toLocalTime().toString(QStringLiteral("HH:mm"));
}

bool AnswerHistory::incomplete() const
{
    const int entry = browsedEntry();
    return m_session && entry >= 0 && m_session->record().answers().at(entry).incomplete;
}

void AnswerHistory::back()
{
    if (canGoBack())
        moveTo(m_index - 1);
}

void AnswerHistory::forward()
{
    if (canGoForward())
        moveTo(m_index + 1);
}

void AnswerHistory::latest()
{
    moveTo(std::max(0, count() - 1));
}

void AnswerHistory::historyChanged()
{
    const quint64 begins = m_session->record().begins();
    const int currentEntry = m_session->currentEntry();
    // Both exchanges stand outside the || below, since short-circuiting would leave the second
    // stored value stale.
    const bool asked = begins != std::exchange(m_begins, begins);
    const bool cleared = currentEntry != std::exchange(m_currentEntry, currentEntry);
    const bool renewed = asked || cleared;
    // A new question or Clear shows the answer area at once; otherwise the same entry stays.
    if (renewed || m_index >= count()) {
        // No position is -1, so moveTo() cannot return early and all its signals go out, even when
        // the index ends up the same.
        m_index = -1; // always told: what the latest position holds has changed
        latest();
        return;
    }
    // The count may have grown under an unmoved index, which changes atLatest and canGoForward.
    Q_EMIT positionChanged();
}

void AnswerHistory::moveTo(int index)
{
    if (index == m_index)
        return;
    m_index = index;
    Q_EMIT positionChanged();
    Q_EMIT questionChanged();
    Q_EMIT answerChanged();
    Q_EMIT answeringChanged();
}
