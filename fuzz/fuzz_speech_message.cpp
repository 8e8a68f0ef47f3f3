// The speech service's message handler.
//
// Properties: an interim result is never empty; no transcript starts or ends with a space or tab;
// the event agrees with a reading of the message through Qt's generic JSON-to-variant path.
#include "FuzzCheck.h"

#include "speech/DeepgramStream.h"

#include <QJsonDocument>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <optional>

using Event = DeepgramStream::Event;

namespace {

std::optional<Event> expected(const QByteArray &message)
{
    const QJsonDocument document = QJsonDocument::fromJson(message);
    if (!document.isObject())
        return std::nullopt;
    const QVariantMap map = document.toVariant().toMap();
    const QVariant type = map.value(QStringLiteral("type"));
    if (type.typeId() != QMetaType::QString)
        return std::nullopt;
    if (type.toString() == QLatin1String("UtteranceEnd"))
        return Event::utteranceEnd();
    if (type.toString() != QLatin1String("Results"))
        return std::nullopt;

    QString transcript;
    const QVariant channel = map.value(QStringLiteral("channel"));
    if (channel.typeId() == QMetaType::QVariantMap) {
        const QVariant alternatives = channel.toMap().value(QStringLiteral("alternatives"));
        if (alternatives.typeId() == QMetaType::QVariantList) {
            const QVariantList list = alternatives.toList();
            bool allObjects = !list.isEmpty();
            for (const QVariant &v : list)
                allObjects = allObjects && v.typeId() == QMetaType::QVariantMap;
            if (allObjects) {
                const QVariant t = list.first().toMap().value(QStringLiteral("transcript"));
                if (t.typeId() == QMetaType::QString)
                    transcript = t.toString();
            }
        }
    }
    while (!transcript.isEmpty() && (transcript.front() == u' ' || transcript.front() == u'\t'))
        transcript.remove(0, 1);
    while (!transcript.isEmpty() && (transcript.back() == u' ' || transcript.back() == u'\t'))
        transcript.chop(1);
    auto flag = [&map](const char *key) {
        const QVariant v = map.value(QLatin1String(key));
        return v.typeId() == QMetaType::Bool && v.toBool();
    };
    if (flag("is_final"))
        return Event::final(transcript, flag("speech_final"));
    if (!transcript.isEmpty())
        return Event::interim(transcript);
    return std::nullopt;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray message(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<Event> got = DeepgramStream::handle(message);
    if (got) {
        FUZZ_CHECK(got->kind != Event::Kind::Interim || !got->text.isEmpty());
        FUZZ_CHECK(!got->text.startsWith(u' ') && !got->text.startsWith(u'\t'));
        FUZZ_CHECK(!got->text.endsWith(u' ') && !got->text.endsWith(u'\t'));
        FUZZ_CHECK(got->kind != Event::Kind::Failed && got->kind != Event::Kind::Connected);
    }
    FUZZ_CHECK(got == expected(message));
    return 0;
}
