#pragma once

#include "common/Result.h"

#include <QJsonObject>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUuid>

#include <optional>

// One committed line of the rolling transcript. A value type; only appended and removed.
struct TranscriptLine {
    Q_GADGET
    Q_PROPERTY(QUuid id MEMBER id CONSTANT)
    Q_PROPERTY(Speaker speaker MEMBER speaker CONSTANT)
    Q_PROPERTY(QString text MEMBER text CONSTANT)

public:
    enum class Speaker { Interviewer, Me };
    Q_ENUM(Speaker)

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
