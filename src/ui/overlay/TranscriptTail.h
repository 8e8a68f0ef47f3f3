#pragma once

#include "session/SessionController.h"

#include <QAbstractListModel>
#include <QFont>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

// The rows of the overlay's transcript strip: the last two committed lines, oldest first, then the
// interviewer's and the user's utterances in progress. Follows `session` on its own. Main thread
// only.
class TranscriptTail : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(SessionController *session READ session WRITE setSession NOTIFY sessionChanged)
    // Nothing committed and nothing in progress: the strip shows its placeholder.
    Q_PROPERTY(bool isEmpty READ isEmpty NOTIFY rowsChanged)

public:
    enum Role { SpeakerRole = Qt::UserRole + 1, TextRole, LiveRole, IsInterviewerRole };

    explicit TranscriptTail(QObject *parent = nullptr);

    SessionController *session() const { return m_session; }
    void setSession(SessionController *session);
    bool isEmpty() const { return m_rows.isEmpty(); }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // `text` cut at its head so that it fits `maxLines` lines of `width` in `font`: the beginning
    // gives way to an ellipsis, the newest words stay visible.
    Q_INVOKABLE static QString elideHead(const QString &text, const QFont &font, qreal width, int maxLines);

Q_SIGNALS:
    void sessionChanged();
    void rowsChanged();

private:
    struct Row {
        bool interviewer;
        QString text;
        bool live;
        bool operator==(const Row &) const = default;
    };
    void rebuild();

    QPointer<SessionController> m_session;
    QList<Row> m_rows;
};
