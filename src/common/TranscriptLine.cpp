#include "common/TranscriptLine.h"

#include <QJsonValue>

QString TranscriptLine::rawValue(Speaker speaker)
{
    return speaker == Speaker::Interviewer ? QStringLiteral("interviewer") : QStringLiteral("me");
}

std::optional<TranscriptLine::Speaker> TranscriptLine::speakerFromRawValue(const QString &raw)
{
    if (raw == QLatin1String("interviewer"))
        return Speaker::Interviewer;
    if (raw == QLatin1String("me"))
        return Speaker::Me;
    return std::nullopt;
}

QJsonObject TranscriptLine::toJson() const
{
    return QJsonObject{{QStringLiteral("speaker"), rawValue(speaker)}, {QStringLiteral("text"), text}};
}

Result<TranscriptLine> TranscriptLine::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return BackendError::other(QStringLiteral("The data couldn't be read because it isn't in the correct format."));
    const QJsonObject object = json.toObject();
    const QJsonValue speaker = object.value(QLatin1String("speaker"));
    const QJsonValue text = object.value(QLatin1String("text"));
    if (speaker.isUndefined() || text.isUndefined())
        return BackendError::other(QStringLiteral("The data couldn't be read because it is missing."));
    const auto parsed = speaker.isString() ? speakerFromRawValue(speaker.toString()) : std::nullopt;
    if (!parsed || !text.isString())
        return BackendError::other(QStringLiteral("The data couldn't be read because it isn't in the correct format."));
    return TranscriptLine(*parsed, text.toString());
}
