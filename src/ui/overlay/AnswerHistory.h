#pragma once

#include "session/SessionController.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

// Which of the session's answers the overlay shows, and the way back and forth between them.
// Positions are the session's history entries, oldest first, then, after Clear, the emptied
// answer area; the last position is the answer area as the session has it now (growing while it
// streams). A new question, and Clear, bring the view back to the last. Follows `session` on its
// own; the session keeps the entries, this keeps only the position. Main thread only.
class AnswerHistory : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(SessionController *session READ session WRITE setSession NOTIFY sessionChanged)
    // 0 when there is nothing to look back on.
    Q_PROPERTY(int count READ count NOTIFY positionChanged)
    // 1 to count, for "2 of 5".
    Q_PROPERTY(int position READ position NOTIFY positionChanged)
    Q_PROPERTY(bool atLatest READ atLatest NOTIFY positionChanged)
    Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY positionChanged)
    Q_PROPERTY(bool canGoForward READ canGoForward NOTIFY positionChanged)
    // What the shown position holds: at the latest, the session's own fields.
    Q_PROPERTY(QString question READ question NOTIFY questionChanged)
    Q_PROPERTY(QString answer READ answer NOTIFY answerChanged)
    Q_PROPERTY(bool answering READ answering NOTIFY answeringChanged)
    // An earlier entry: when it was asked ("09:41"), and whether its answer was cut off.
    Q_PROPERTY(QString askedAt READ askedAt NOTIFY positionChanged)
    Q_PROPERTY(bool incomplete READ incomplete NOTIFY positionChanged)

public:
    explicit AnswerHistory(QObject *parent = nullptr);

    SessionController *session() const { return m_session; }
    void setSession(SessionController *session);

    int count() const;
    int position() const { return count() == 0 ? 0 : m_index + 1; }
    bool atLatest() const { return m_index >= count() - 1; }
    bool canGoBack() const { return m_index > 0; }
    bool canGoForward() const { return !atLatest(); }
    QString question() const;
    QString answer() const;
    bool answering() const;
    QString askedAt() const;
    bool incomplete() const;

    Q_INVOKABLE void back();
    Q_INVOKABLE void forward();
    Q_INVOKABLE void latest();

Q_SIGNALS:
    void sessionChanged();
    void positionChanged();
    void questionChanged();
    void answerChanged();
    void answeringChanged();

private:
    void historyChanged();
    void moveTo(int index);
    // The entry shown, none at the latest position.
    int browsedEntry() const;

    QPointer<SessionController> m_session;
    int m_index = 0;
    quint64 m_begins = 0;
    int m_currentEntry = -1;
};
