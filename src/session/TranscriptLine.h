#pragma once

#include "backend/Result.h"

#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QUuid>

#include <optional>

// One committed line of the rolling transcript. A value type; only appended and removed.
struct TranscriptLine {
    enum class Speaker { Interviewer, Me };

    static QString rawValue(Speaker speaker);
    // "interviewer" or "me" exactly; anything else (other case, blanks) is no speaker.
    static std::optional<Speaker> speakerFromRawValue(const QString &raw);

    TranscriptLine(Speaker speaker, QString text, QUuid id = QUuid::createUuid())
        : id(id), speaker(speaker), text(std::move(text))
    {
    }

    // Exactly {"speaker": ..., "text": ...}; the id stays local.
    QJsonObject toJson() const;
    // Both members required, speaker one of the raw values; the decoded line gets a fresh id.
    static Result<TranscriptLine> fromJson(const QJsonValue &json);

    bool operator==(const TranscriptLine &) const = default;

    QUuid id;
    Speaker speaker;
    QString text;
};

Q_DECLARE_METATYPE(TranscriptLine)
