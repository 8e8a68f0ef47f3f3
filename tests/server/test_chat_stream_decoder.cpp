/*
 * Feeds fixed byte streams to ChatStreamDecoder and compares the events it gives back with lists
 * written out by hand. One table sends a whole stream through feed() and then finish(), a second
 * test sends one stream in three parts, and another table checks the static errorMessage(), which
 * needs no decoder. Every run starts with a fresh decoder, because an unfinished line is carried
 * over from one feed() to the next.
 */
#include "ChatStreamDecoder.h"

#include <QTest>

// Reading a model's streamed chat completion, split into pieces the way the network splits it.
using Event = ChatStreamDecoder::Event;
using Kind = Event::Kind;
using Events = std::vector<Event>;

// Qt Test keeps column values by meta type, so the vector has to be declared one, and at global
// scope.
Q_DECLARE_METATYPE(Events)

namespace {

Event piece(const char *text)
{
    return {Kind::Piece, text};
}

// `content` goes in as raw JSON, so a string brings its own quotes: delta("\"x\"") sends text,
// delta("null") sends a null.
std::string delta(const char *content)
{
    return std::string(
               R"(data: {"id":"x","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":)") +
           content + "},\"finish_reason\":null}]}\n\n";
}

} // namespace

// Qt Test pairs slots by name: decodes() runs once for each row of decodes_data(), and a rename
// must change both.
class TestChatStreamDecoder : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void decodes_data();
    void decodes();
    void splitAnywhere();
    void errorBodies_data();
    void errorBodies();
};

void TestChatStreamDecoder::decodes_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<Events>("events");

    QTest::newRow("pieces then the end mark")
        << QByteArray::fromStdString(delta("\"Hello\"") + delta("\", world\"") + "data: [DONE]\n\n")
        << Events{piece("Hello"), piece(", world"), {Kind::Done, {}}};
    // A CR left on the line would make the end mark differ from `[DONE]`.
    QTest::newRow("CR LF line ends, no space after the colon")
        << QByteArray("data:{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\ndata:[DONE]\r\n")
        << Events{piece("a"), {Kind::Done, {}}};
    QTest::newRow("role-only first delta, null and empty content are skipped")
        << QByteArray::fromStdString(std::string(R"(data: {"choices":[{"delta":{"role":"assistant"}}]})") + "\n" +
                                     delta("null") + delta("\"\"") + delta("\"x\""))
        << Events{piece("x")};
    QTest::newRow("comments, other fields, blank lines, junk JSON, no choices")
        << QByteArray(": keep-alive\nevent: message\nid: 7\nretry: 10\n\ndata: {not json\ndata: []\n"
                      "data: {\"choices\":[]}\ndata: {\"choices\":[{\"delta\":\"text\"}]}\n")
        << Events{};
    QTest::newRow("escaped text, unicode and a line break inside the JSON string")
        << QByteArray::fromStdString(delta(R"("line\nnext \"q\" \u00e9")"))
        << Events{piece("line\nnext \"q\" \xc3\xa9")};
    QTest::newRow("an error object mid-stream")
        << QByteArray::fromStdString(delta("\"a\"") + R"(data: {"error":{"message":"model overloaded","type":"x"}})" +
                                     "\n")
        << Events{piece("a"), {Kind::Error, "model overloaded"}};
    QTest::newRow("an error given as text") << QByteArray(R"(data: {"error":"boom"})"
                                                          "\n")
                                            << Events{{Kind::Error, "boom"}};
    // Without a line break, only finish() can tell that the line is complete.
    QTest::newRow("a last line without its line break") << QByteArray("data: [DONE]") << Events{{Kind::Done, {}}};

    // Each line is read as its whole JSON document says.
    auto line = [](const std::string &json) { return QByteArray::fromStdString("data: " + json + "\n"); };
    // The last finish_reason is null, so the earlier "stop" must give no Finished event.
    QTest::newRow("a member given twice counts by its last value")
        << line(R"({"choices":[{"delta":{"content":"a","content":"b"},"finish_reason":"stop","finish_reason":null}]})")
        << Events{piece("b")};
    QTest::newRow("a later choices replaces an earlier one")
        << line(R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})") << Events{};
    // The piece "a" comes first in the document, so it must not be given out before the rest is
    // read.
    QTest::newRow("an error after the choices still wins")
        << line(R"({"choices":[{"delta":{"content":"a"}}],"error":{"type":"x","message":"late"}})")
        << Events{{Kind::Error, "late"}};
    QTest::newRow("a null error is none")
        << line(R"({"error":null,"choices":[{"delta":{"content":"a"}}]})") << Events{piece("a")};
    // Two data lines with no blank line between them give two events: each line stands alone.
    QTest::newRow("an error without a text message")
        << line(R"({"error":{"message":3}})") + line(R"({"error":5})") << Events{{Kind::Error, ""}, {Kind::Error, ""}};
    // In the second line the first choice is the number 1; "c" is not taken in its place.
    QTest::newRow("only the first choice counts, and only as an object")
        << line(R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})") +
               line(R"({"choices":[1,{"delta":{"content":"c"}}]})")
        << Events{piece("a")};
    QTest::newRow("the same names elsewhere are not the ones read")
        << line(R"({"x":{"choices":[{"delta":{"content":"no"}}],"error":"no"},)"
                R"("choices":[{"delta":{"content":"yes","y":{"content":"no"}},"z":[{"finish_reason":"no"}]}]})")
        << Events{piece("yes")};
    QTest::newRow("a piece and its finish reason")
        << line(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})")
        << Events{piece("a"), {Kind::Finished, {}}};
    // The keys spell `choices` and `content` once unescaped, and all 6001 characters must arrive
    // as a single piece.
    QTest::newRow("escaped keys, a long escaped text, spaces around")
        << line(R"(  {"cho\u0069ces":[{"delta":{"cont\u0065nt":")" + std::string(3000, 'x') + R"(\n)" +
                std::string(3000, 'y') + R"("}}]}  )")
        << Events{{Kind::Piece, std::string(3000, 'x') + "\n" + std::string(3000, 'y')}};
    // Each line holds a readable "a" that must be withheld. The third is well-formed JSON, so its
    // 40 nested arrays alone rule it out.
    QTest::newRow("not one whole valid document: nothing")
        << line(R"({"choices":[{"delta":{"content":"a"}}]} x)") + line(R"([{"choices":[{"delta":{"content":"a"}}]}])") +
               line(R"({"choices":[{"delta":{"content":"a"}}],"deep":)" + std::string(40, '[') + std::string(40, ']') +
                    "}") +
               line(R"({"choices":[{"delta":{"content":"a"}}],})")
        << Events{};
}

void TestChatStreamDecoder::decodes()
{
    QFETCH(QByteArray, stream);
    QFETCH(Events, events);
    ChatStreamDecoder decoder;
    Events got = decoder.feed(stream.toStdString());
    const Events rest = decoder.finish();
    got.insert(got.end(), rest.begin(), rest.end());
    // A failed QCOMPARE returns from the test, so the loop below never indexes past the shorter
    // list.
    QCOMPARE(got.size(), events.size());
    for (size_t i = 0; i < got.size(); ++i) {
        QCOMPARE(int(got[i].kind), int(events[i].kind));
        QCOMPARE(QByteArray::fromStdString(got[i].text), QByteArray::fromStdString(events[i].text));
    }
}

// Every split of the bytes gives the same events: nothing depends on how reads fall.
void TestChatStreamDecoder::splitAnywhere()
{
    // "é" is two bytes in UTF-8, so some cuts fall inside a character and others between CR and
    // LF.
    const std::string stream = delta("\"Hé\"") + "\r\n" + delta("\"llo\"") + "data: [DONE]\r\n";
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        // The second cut starts at the first, so parts may be empty; cut 10 is tried with 10, 17,
        // 24 and so on.
        for (size_t cut2 = cut; cut2 <= stream.size(); cut2 += 7) {
            ChatStreamDecoder decoder;
            Events got = decoder.feed(stream.substr(0, cut));
            for (const std::string &part : {stream.substr(cut, cut2 - cut), stream.substr(cut2)}) {
                const Events more = decoder.feed(part);
                got.insert(got.end(), more.begin(), more.end());
            }
            const Events rest = decoder.finish();
            got.insert(got.end(), rest.begin(), rest.end());
            // The extra parentheses keep the commas inside the braces from splitting the macro's
            // arguments.
            QVERIFY2((got == Events{piece("Hé"), piece("llo"), {Kind::Done, {}}}), std::to_string(cut).c_str());
        }
    }
}

void TestChatStreamDecoder::errorBodies_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("OpenAI shape") << QByteArray(R"({"error":{"message":"Invalid API key","type":"auth"}})")
                                  << QByteArray("Invalid API key");
    QTest::newRow("plain text member") << QByteArray(R"({"error":"model 'x' not found"})")
                                       << QByteArray("model 'x' not found");
    // An empty message means no error text was found, whether the body is not JSON or merely lacks
    // `error`.
    QTest::newRow("HTML page") << QByteArray("<html>502</html>") << QByteArray();
    QTest::newRow("no error member") << QByteArray(R"({"detail":"x"})") << QByteArray();
}

void TestChatStreamDecoder::errorBodies()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, message);
    QCOMPARE(QByteArray::fromStdString(ChatStreamDecoder::errorMessage(body.toStdString())), message);
}

QTEST_GUILESS_MAIN(TestChatStreamDecoder)
#include "test_chat_stream_decoder.moc"
