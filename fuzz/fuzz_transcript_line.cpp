// The JSON form of a transcript line.
//
// Properties: a decoded line encodes to exactly {"speaker", "text"} and decodes back to the same
// speaker and text; any line made from the input survives encoding, serialising, parsing and
// decoding unchanged.
#include "FuzzCheck.h"

#include "common/TranscriptLine.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdint>

namespace {

void roundTrips(const TranscriptLine &line)
{
    const QJsonObject json = line.toJson();
    FUZZ_CHECK(json.size() == 2);
    FUZZ_CHECK(json.value(QLatin1String("speaker")).toString() == TranscriptLine::rawValue(line.speaker));
    const QByteArray wire = QJsonDocument(json).toJson(QJsonDocument::Compact);
    const Result<TranscriptLine> back = TranscriptLine::fromJson(QJsonDocument::fromJson(wire).object());
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(back.value().speaker == line.speaker);
    FUZZ_CHECK(back.value().text == line.text);
    FUZZ_CHECK(back.value().id != line.id); // the id stays local: a decoded line gets its own
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    // The bytes as a JSON document.
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    const QJsonValue value = document.isObject()  ? QJsonValue(document.object())
                             : document.isArray() ? QJsonValue(document.array())
                                                  : QJsonValue();
    const Result<TranscriptLine> decoded = TranscriptLine::fromJson(value);
    if (decoded.ok()) {
        const QJsonObject object = document.object();
        FUZZ_CHECK(object.value(QLatin1String("text")).toString() == decoded.value().text);
        roundTrips(decoded.value());
    }

    // The bytes as the text of a line (lossy UTF-8 as any QString from outside would be).
    if (size >= 1)
        roundTrips(TranscriptLine(data[0] & 1 ? TranscriptLine::Speaker::Me : TranscriptLine::Speaker::Interviewer,
                                  QString::fromUtf8(bytes.mid(1))));
    return 0;
}
