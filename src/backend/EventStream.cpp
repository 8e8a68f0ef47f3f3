#include "backend/EventStream.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <utility>

namespace EventStream {

bool LineSplitter::append(QByteArrayView piece)
{
    if (piece.size() > m_maxLineBytes - m_partial.size()) {
        m_overflowed = true;
        m_partial = QByteArray();
        return false;
    }
    m_partial.append(piece);
    return true;
}

std::vector<QByteArray> LineSplitter::feed(QByteArrayView chunk)
{
    std::vector<QByteArray> lines;
    if (m_overflowed)
        return lines;
    qsizetype start = 0;
    if (m_afterCR && !chunk.isEmpty() && chunk.front() == '\n')
        start = 1;
    if (!chunk.isEmpty())
        m_afterCR = false;

    for (qsizetype i = start; i < chunk.size(); ++i) {
        const char c = chunk[i];
        if (c != '\n' && c != '\r')
            continue;
        if (!append(chunk.sliced(start, i - start)))
            return lines;
        if (!m_partial.isEmpty())
            lines.push_back(std::exchange(m_partial, {}));
        if (c == '\r') {
            if (i + 1 < chunk.size()) {
                if (chunk[i + 1] == '\n')
                    ++i;
            } else {
                m_afterCR = true;
            }
        }
        start = i + 1;
    }
    append(chunk.sliced(start));
    return lines;
}

std::optional<QByteArray> LineSplitter::finish()
{
    m_afterCR = false;
    if (m_partial.isEmpty())
        return std::nullopt;
    return std::exchange(m_partial, {});
}

namespace {

// Absent and null both mean "not given"; any other non-text value makes the event unreadable.
bool readOptionalText(const QJsonObject &object, QLatin1String key, std::optional<QString> &out)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

} // namespace

Event decodeLine(QByteArrayView line)
{
    static constexpr QByteArrayView prefix("data: ");
    if (!line.startsWith(prefix))
        return {};
    const QByteArrayView payload = line.sliced(prefix.size());

    // Lines are read as text: bytes that are not UTF-8 become replacement characters rather than
    // costing the whole piece. Valid lines, the usual case, are not converted twice.
    const QByteArray text = payload.isValidUtf8() ? QByteArray::fromRawData(payload.data(), payload.size())
                                                  : QString::fromUtf8(payload).toUtf8();

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return {};
    const QJsonObject object = document.object();

    const QJsonValue type = object.value(QLatin1String("type"));
    std::optional<QString> pieceText;
    std::optional<QString> message;
    if (!type.isString() || !readOptionalText(object, QLatin1String("text"), pieceText) ||
        !readOptionalText(object, QLatin1String("message"), message))
        return {};

    if (type.toString() == QLatin1String("text"))
        return {Event::Kind::Piece, pieceText.value_or(QString())};
    if (type.toString() == QLatin1String("error"))
        return {Event::Kind::Error, message.value_or(QStringLiteral("Something went wrong."))};
    return {};
}

} // namespace EventStream
