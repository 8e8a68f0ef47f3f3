// The answer stream's line splitter and event decoder.
//
// Properties: the lines do not depend on where the reads split the bytes; no line is empty or
// holds a break, and none is longer than the limit; the decoded event agrees with a reading of the
// same line through Qt's generic JSON-to-variant path.
#include "FuzzCheck.h"

#include "backend/EventStream.h"

#include <QJsonDocument>
#include <QVariantMap>

#include <cstdint>
#include <vector>

using EventStream::Event;
using EventStream::LineSplitter;

namespace {

constexpr qsizetype limit = 64; // small, so overflows are reached often

struct Split {
    std::vector<QByteArray> lines;
    bool overflowed = false;
};

Split split(QByteArrayView bytes, const std::vector<qsizetype> &cuts)
{
    LineSplitter splitter(limit);
    Split out;
    qsizetype at = 0;
    for (qsizetype cut : cuts) {
        for (QByteArray &line : splitter.feed(bytes.sliced(at, cut - at)))
            out.lines.push_back(std::move(line));
        at = cut;
    }
    for (QByteArray &line : splitter.feed(bytes.sliced(at)))
        out.lines.push_back(std::move(line));
    if (auto last = splitter.finish())
        out.lines.push_back(std::move(*last));
    out.overflowed = splitter.overflowed();
    return out;
}

// The event a line should give, read independently of decodeLine.
Event expected(const QByteArray &line)
{
    if (!line.startsWith("data: "))
        return {};
    const QByteArray payload = QString::fromUtf8(line.mid(6)).toUtf8();
    const QJsonDocument document = QJsonDocument::fromJson(payload);
    if (!document.isObject())
        return {};
    const QVariantMap map = document.toVariant().toMap();
    auto textOrAbsent = [&map](const char *key, bool &ok) -> QString {
        const QVariant v = map.value(QLatin1String(key));
        if (!v.isValid() || v.isNull())
            return {};
        if (v.typeId() != QMetaType::QString)
            ok = false;
        return v.toString();
    };
    const QVariant type = map.value(QStringLiteral("type"));
    bool ok = type.typeId() == QMetaType::QString;
    const QString text = textOrAbsent("text", ok);
    const bool hasMessage = map.contains(QStringLiteral("message")) && !map.value(QStringLiteral("message")).isNull();
    const QString message = textOrAbsent("message", ok);
    if (!ok)
        return {};
    if (type.toString() == QLatin1String("text"))
        return {Event::Kind::Piece, text};
    if (type.toString() == QLatin1String("error"))
        return {Event::Kind::Error, hasMessage ? message : QStringLiteral("Something went wrong.")};
    return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte chooses up to eight cut points; the rest is the stream.
    const unsigned cutCount = data[0] % 9;
    const QByteArrayView bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    std::vector<qsizetype> cuts;
    uint32_t seed = 2166136261u;
    for (qsizetype i = 0; i < bytes.size() && i < 32; ++i)
        seed = (seed ^ uint8_t(bytes[i])) * 16777619u;
    for (unsigned i = 0; i < cutCount && !bytes.isEmpty(); ++i) {
        seed = seed * 1103515245u + 12345u;
        cuts.push_back(qsizetype(seed % uint32_t(bytes.size() + 1)));
    }
    std::sort(cuts.begin(), cuts.end());

    const Split whole = split(bytes, {});
    const Split pieces = split(bytes, cuts);
    FUZZ_CHECK(whole.overflowed == pieces.overflowed);
    FUZZ_CHECK(whole.lines == pieces.lines);
    // Byte by byte is the finest split there is.
    std::vector<qsizetype> everyByte;
    if (bytes.size() <= 512) {
        for (qsizetype i = 1; i < bytes.size(); ++i)
            everyByte.push_back(i);
        const Split single = split(bytes, everyByte);
        FUZZ_CHECK(single.lines == whole.lines && single.overflowed == whole.overflowed);
    }

    for (const QByteArray &line : whole.lines) {
        FUZZ_CHECK(!line.isEmpty());
        FUZZ_CHECK(line.size() <= limit);
        FUZZ_CHECK(!line.contains('\n') && !line.contains('\r'));
    }

    // Decoding: any bytes as one line, and every split line.
    const QByteArray asLine = bytes.toByteArray();
    for (const QByteArray &line : whole.lines.empty() ? std::vector<QByteArray>{asLine} : whole.lines) {
        const Event got = EventStream::decodeLine(line);
        const Event want = expected(line);
        FUZZ_CHECK(got.kind == want.kind);
        FUZZ_CHECK(got.text == want.text);
    }
    return 0;
}
