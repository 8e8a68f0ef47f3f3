#include "ui/overlay/TranscriptTail.h"

#include "session/SessionController.h"

#include <QTextBoundaryFinder>
#include <QTextLayout>

namespace {

int linesNeeded(const QString &text, const QFont &font, qreal width)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    return lines;
}

} // namespace

TranscriptTail::TranscriptTail(QObject *parent) : QAbstractListModel(parent) {}

void TranscriptTail::setSession(SessionController *session)
{
    if (session == m_session)
        return;
    if (m_session)
        disconnect(m_session, nullptr, this, nullptr);
    m_session = session;
    if (session) {
        connect(session, &SessionController::linesChanged, this, &TranscriptTail::rebuild);
        connect(session, &SessionController::interimInterviewerChanged, this, &TranscriptTail::rebuild);
        connect(session, &SessionController::interimMeChanged, this, &TranscriptTail::rebuild);
        connect(session, &QObject::destroyed, this, &TranscriptTail::rebuild);
    }
    rebuild();
    Q_EMIT sessionChanged();
}

void TranscriptTail::rebuild()
{
    QList<Row> rows;
    if (m_session) {
        const QList<TranscriptLine> &lines = m_session->lines();
        for (qsizetype i = std::max<qsizetype>(0, lines.size() - 2); i < lines.size(); ++i)
            rows.append({lines.at(i).speaker == TranscriptLine::Speaker::Interviewer, lines.at(i).text, false});
        if (!m_session->interimInterviewer().isEmpty())
            rows.append({true, m_session->interimInterviewer(), true});
        if (!m_session->interimMe().isEmpty())
            rows.append({false, m_session->interimMe(), true});
    }
    if (rows == m_rows)
        return;
    // Rows that stay the same keep their items: while someone speaks only the live row changes.
    qsizetype same = 0;
    while (same < rows.size() && same < m_rows.size() && rows.at(same) == m_rows.at(same))
        ++same;
    if (same < m_rows.size()) {
        beginRemoveRows({}, int(same), int(m_rows.size() - 1));
        m_rows.resize(same);
        endRemoveRows();
    }
    if (same < rows.size()) {
        beginInsertRows({}, int(same), int(rows.size() - 1));
        m_rows = rows;
        endInsertRows();
    }
    Q_EMIT rowsChanged();
}

int TranscriptTail::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant TranscriptTail::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row &row = m_rows.at(index.row());
    switch (role) {
    case SpeakerRole:
        return row.interviewer ? QStringLiteral("THEM") : QStringLiteral("YOU");
    case TextRole:
        return row.text;
    case LiveRole:
        return row.live;
    case IsInterviewerRole:
        return row.interviewer;
    }
    return {};
}

QHash<int, QByteArray> TranscriptTail::roleNames() const
{
    return {{SpeakerRole, "speaker"}, {TextRole, "text"}, {LiveRole, "live"}, {IsInterviewerRole, "isInterviewer"}};
}

QString TranscriptTail::elideHead(const QString &text, const QFont &font, qreal width, int maxLines)
{
    if (width <= 0 || linesNeeded(text, font, width) <= maxLines)
        return text;
    const QString ellipsis = QStringLiteral("\u2026");
    // The tail may start only where a grapheme cluster starts, so the cut never leaves half an
    // accented letter, a lone surrogate or part of an emoji sequence.
    QList<qsizetype> starts;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype at = graphemes.toNextBoundary(); at > 0 && at <= text.size(); at = graphemes.toNextBoundary())
        starts.append(at);
    // starts[i] keeps text.mid(starts[i]); the last one (the end) keeps nothing, which always fits.
    // The longest tail that still fits: fitting only gets easier as the tail gets shorter.
    qsizetype tooLong = -1;
    qsizetype fits = starts.size() - 1;
    while (fits - tooLong > 1) {
        const qsizetype mid = (fits + tooLong) / 2;
        if (linesNeeded(ellipsis + text.mid(starts.at(mid)), font, width) <= maxLines)
            fits = mid;
        else
            tooLong = mid;
    }
    return ellipsis + text.mid(starts.value(fits, text.size())).trimmed();
}
