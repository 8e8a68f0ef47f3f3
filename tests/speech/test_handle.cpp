/*
 * Hands single messages to DeepgramStream::handle, without a stream object or a connection, and
 * checks what comes back. A data-driven test pairs each message with the text describe should
 * give, where "-" stands for no event. A second test damages well-formed messages at random and
 * checks only the kind of any event. Messages come from LoopbackSpeechService or are spliced
 * together from raw JSON text, which lets a row hold wrong types and broken bytes.
 */
#include "speech/DeepgramStream.h"
#include "speech/StreamTestUtil.h"
#include "support/LoopbackSpeechService.h"

#include <QRandomGenerator>
#include <QTest>

// Service messages in, at most one event out; events are written as StreamTestUtil::describe does.
namespace {

using StreamTestUtil::describe;

// A Results message with the given members spliced in as raw JSON.
QByteArray resultsWith(const QByteArray &channel, const QByteArray &flags)
{
    QByteArray json = R"({"type":"Results","channel":)" + channel;
    // Rows that pass {} must get no comma: a trailing one would make the JSON invalid, and their
    // "-" would then prove nothing about flags or text.
    if (!flags.isEmpty())
        json += ',' + flags;
    return json + '}';
}

// Takes JSON source, not plain text, so a string must bring its own quotes: "42" yields a number,
// "\"hi\"" a string.
QByteArray alternative(const QByteArray &transcriptJson)
{
    return R"({"alternatives":[{"transcript":)" + transcriptJson + R"(,"confidence":0.9}]})";
}

// Wraps inner in depth arrays: nested(2, "1") gives [[1]].
QByteArray nested(int depth, const QByteArray &inner)
{
    return QByteArray(depth, '[') + inner + QByteArray(depth, ']');
}

} // namespace

class TestHandle : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test pairs this with messages() by the _data suffix and runs messages() once per row.
    void messages_data();
    void messages();
    void mutatedMessagesNeverCrash();
};

void TestHandle::messages_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("expected");

    using S = LoopbackSpeechService;
    // Bare members without braces or a leading comma, since resultsWith adds both.
    const QByteArray final = R"("is_final":true)";
    const QByteArray speechFinal = R"("is_final":true,"speech_final":true)";

    // Real service messages, with all the members the client does not read.
    QTest::newRow("results speech-final") << S::results("How are you?", true, true) << "FINAL:How are you?";
    // The two Booleans are is_final and speech_final: the first alone gives "final:", both
    // together "FINAL:".
    QTest::newRow("results final") << S::results("Tell me about", true, false) << "final:Tell me about";
    QTest::newRow("results interim") << S::results("tell me", false, false) << "interim:tell me";
    // Empty text drops an interim result, but a final one is still reported, as the next row
    // shows.
    QTest::newRow("results interim empty") << S::results("", false, false) << "-";
    QTest::newRow("results final empty") << S::results("", true, true) << "FINAL:";
    QTest::newRow("utterance end") << S::utteranceEnd() << "utteranceEnd";
    QTest::newRow("speech started") << S::speechStarted() << "-";
    QTest::newRow("metadata") << S::metadata() << "-";

    // Transcript text and trimming.
    QTest::newRow("final whitespace only") << resultsWith(alternative(R"(" \t  \t")"), final) << "final:";
    QTest::newRow("interim whitespace only") << resultsWith(alternative(R"(" \t ")"), {}) << "-";
    // In a raw literal \t reaches the JSON parser as a backslash and a t, and becomes a tab only
    // there.
    QTest::newRow("spaces and tabs trimmed") << resultsWith(alternative(R"(" \t hello world\t  ")"), {}) << "interim:hello world";
    // Trimming stops at the first character that is neither space nor tab, so the newlines at both
    // ends also protect the blanks inside them.
    QTest::newRow("line breaks kept") << resultsWith(alternative(R"("\n hello \t\n")"), {}) << "interim:\n hello \t\n";
    QTest::newRow("inner blanks kept") << resultsWith(alternative(R"("a \t b")"), speechFinal) << "FINAL:a \t b";
    // QString::trimmed() would strip U+00A0 and the line breaks above too, so it can't stand in
    // for the space-and-tab trimming.
    QTest::newRow("no-break space kept") << resultsWith(alternative("\"\xc2\xa0hi\""), {}) << QString::fromUtf8("interim:\xc2\xa0hi");
    // The literal is split before the "e" because \x9f would otherwise take it as a further hex
    // digit.
    QTest::newRow("non-ascii") << resultsWith(alternative("\"Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80\""), final)
                               << QString::fromUtf8("final:Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80");
    QTest::newRow("escaped text") << resultsWith(alternative(R"("say \"hi\" \u00e9")"), final) << QString::fromUtf8("final:say \"hi\" \xc3\xa9");

    // Flags: only Booleans count.
    QTest::newRow("is_final missing") << resultsWith(alternative(R"("hi")"), {}) << "interim:hi";
    QTest::newRow("is_final string") << resultsWith(alternative(R"("hi")"), R"("is_final":"true")") << "interim:hi";
    QTest::newRow("is_final number") << resultsWith(alternative(R"("hi")"), R"("is_final":1)") << "interim:hi";
    QTest::newRow("is_final null") << resultsWith(alternative(R"("hi")"), R"("is_final":null)") << "interim:hi";
    // speech_final has no effect unless is_final is true.
    QTest::newRow("is_final false") << resultsWith(alternative(R"("hi")"), R"("is_final":false,"speech_final":true)") << "interim:hi";
    QTest::newRow("speech_final missing") << resultsWith(alternative(R"("hi")"), final) << "final:hi";
    QTest::newRow("speech_final string") << resultsWith(alternative(R"("hi")"), R"("is_final":true,"speech_final":"true")") << "final:hi";

    // The transcript's path: channel object → alternatives, a non-empty array of objects → transcript string.
    QTest::newRow("alternatives empty final") << resultsWith(R"({"alternatives":[]})", final) << "final:";
    QTest::newRow("alternatives empty interim") << resultsWith(R"({"alternatives":[]})", {}) << "-";
    QTest::newRow("alternatives not array") << resultsWith(R"({"alternatives":{"transcript":"hi"}})", final) << "final:";
    QTest::newRow("alternative not object") << resultsWith(R"({"alternatives":["hi"]})", final) << "final:";
    // One entry of the wrong type voids the whole array, even though the first is usable; the
    // final event still comes, with empty text.
    QTest::newRow("later alternative not object") << resultsWith(R"({"alternatives":[{"transcript":"hi"},7]})", final) << "final:";
    QTest::newRow("second alternative ignored") << resultsWith(R"({"alternatives":[{"transcript":"one"},{"transcript":"two"}]})", final) << "final:one";
    QTest::newRow("transcript number") << resultsWith(alternative("42"), final) << "final:";
    QTest::newRow("transcript null") << resultsWith(alternative("null"), final) << "final:";
    QTest::newRow("transcript missing") << resultsWith(R"({"alternatives":[{"confidence":1}]})", speechFinal) << "FINAL:";
    QTest::newRow("channel array") << resultsWith(R"([{"alternatives":[{"transcript":"hi"}]}])", final) << "final:";
    QTest::newRow("channel string") << resultsWith(R"("hi")", {}) << "-";
    QTest::newRow("channel missing") << QByteArray(R"({"type":"Results","is_final":true})") << "final:";

    // Type.
    QTest::newRow("utterance end with odd members")
        << QByteArray(R"({"type":"UtteranceEnd","is_final":true,"channel":"x","speech_final":7})") << "utteranceEnd";
    QTest::newRow("type missing") << QByteArray(R"({"is_final":true,"channel":{"alternatives":[{"transcript":"hi"}]}})") << "-";
    QTest::newRow("type number") << QByteArray(R"({"type":1})") << "-";
    QTest::newRow("type null") << QByteArray(R"({"type":null})") << "-";
    QTest::newRow("type array") << QByteArray(R"({"type":["Results"]})") << "-";
    // The type is matched exactly, including case.
    QTest::newRow("type case differs") << QByteArray(R"({"type":"results","is_final":true})") << "-";
    QTest::newRow("type unknown") << QByteArray(R"({"type":"Error","description":"bad"})") << "-";

    // Not a JSON object at all.
    QTest::newRow("empty") << QByteArray() << "-";
    QTest::newRow("garbage") << QByteArray("hello there") << "-";
    QTest::newRow("truncated") << S::results("cut", true, true).chopped(3) << "-";
    QTest::newRow("trailing garbage") << QByteArray(R"({"type":"UtteranceEnd"} x)") << "-";
    QTest::newRow("null") << QByteArray("null") << "-";
    QTest::newRow("string") << QByteArray(R"("UtteranceEnd")") << "-";
    QTest::newRow("array of message") << QByteArray(R"([{"type":"UtteranceEnd"}])") << "-";
    QTest::newRow("invalid utf-8 outside strings") << QByteArray("\xff\xfe{\"type\":\"UtteranceEnd\"}") << "-";
    // 0xff never occurs in UTF-8, and 0xc3 needs a continuation byte where "(" stands. The whole
    // message is dropped, not reported as a final with empty text.
    QTest::newRow("invalid utf-8 in transcript") << resultsWith(alternative("\"a\xff\xc3(b\""), final) << "-";
    // A parser that recursed once per bracket without a limit could exhaust the stack here.
    QTest::newRow("deep nesting") << nested(100000, "{}") << "-";
    QTest::newRow("deep nesting in unread member")
        << resultsWith(R"({"alternatives":[{"transcript":"x","words":)" + nested(100000, "1") + "}]}", final) << "-";
    // Counterpart to the row above: 200 levels in an unread member must not cost the transcript.
    QTest::newRow("moderate nesting in unread member")
        << resultsWith(R"({"alternatives":[{"transcript":"x","words":)" + nested(200, "1") + "}]}", final) << "final:x";
}

void TestHandle::messages()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, expected);
    QCOMPARE(describe(DeepgramStream::handle(message)), expected);
}

// Byte-level damage to real messages: anything may come out, but only one of the known events,
// and nothing may crash or trip the sanitizers.
void TestHandle::mutatedMessagesNeverCrash()
{
    const QList<QByteArray> seeds{LoopbackSpeechService::results("Hello there, how are you?", true, true),
                                  LoopbackSpeechService::results("tell me", false, false),
                                  LoopbackSpeechService::utteranceEnd(), LoopbackSpeechService::metadata()};
    // The fixed seed repeats the same damage on each run, so a failure can be reproduced.
    QRandomGenerator random(20240611);
    for (int i = 0; i < 20000; ++i) {
        // A copy, so edits don't carry over into the seeds.
        QByteArray message = seeds[random.bounded(int(seeds.size()))];
        // bounded(8) yields 0 to 7, hence one to eight edits.
        const int edits = 1 + random.bounded(8);
        // Removals can use up a short message, and an empty one has no index left to pick.
        for (int e = 0; e < edits && !message.isEmpty(); ++e) {
            const int at = random.bounded(int(message.size()));
            switch (random.bounded(3)) {
            case 0: message[at] = char(random.bounded(256)); break;
            // Removes one to four bytes; QByteArray cuts the count at the end, so 4 at index 8 of
            // 10 removes two.
            case 1: message.remove(at, 1 + random.bounded(4)); break;
            default: message.insert(at, char(random.bounded(256))); break;
            }
        }
        const std::optional<DeepgramStream::Event> event = DeepgramStream::handle(message);
        // No event is a valid outcome. The text isn't compared, since damage inside a transcript
        // can leave valid JSON with other words, such as "tall me" for "tell me".
        if (event)
            QVERIFY(event->kind != DeepgramStream::Event::Kind::Failed && event->kind != DeepgramStream::Event::Kind::Connected);
    }
}

QTEST_GUILESS_MAIN(TestHandle)
#include "test_handle.moc"
