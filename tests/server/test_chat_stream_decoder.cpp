#include "ChatStreamDecoder.h"

#include <QTest>

// Reading a model's streamed chat completion, split into pieces the way the network splits it.
using Event = ChatStreamDecoder::Event;
using Kind = Event::Kind;
using Events = std::vector<Event>;

Q_DECLARE_METATYPE(Events)

namespace {

Event piece(const char *text)
{
    return {Kind::Piece, text};
}

std::string delta(const char *content)
{
    return std::string(
               R"(data: {"id":"x","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":)") +
           content + "},\"finish_reason\":null}]}\n\n";
}

} // namespace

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
    QTest::newRow("a last line without its line break") << QByteArray("data: [DONE]") << Events{{Kind::Done, {}}};
}

void TestChatStreamDecoder::decodes()
{
    QFETCH(QByteArray, stream);
    QFETCH(Events, events);
    ChatStreamDecoder decoder;
    Events got = decoder.feed(stream.toStdString());
    const Events rest = decoder.finish();
    got.insert(got.end(), rest.begin(), rest.end());
    QCOMPARE(got.size(), events.size());
    for (size_t i = 0; i < got.size(); ++i) {
        QCOMPARE(int(got[i].kind), int(events[i].kind));
        QCOMPARE(QByteArray::fromStdString(got[i].text), QByteArray::fromStdString(events[i].text));
    }
}

// Every split of the bytes gives the same events: nothing depends on how reads fall.
void TestChatStreamDecoder::splitAnywhere()
{
    const std::string stream = delta("\"Hé\"") + "\r\n" + delta("\"llo\"") + "data: [DONE]\r\n";
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        for (size_t cut2 = cut; cut2 <= stream.size(); cut2 += 7) {
            ChatStreamDecoder decoder;
            Events got = decoder.feed(stream.substr(0, cut));
            for (const std::string &part : {stream.substr(cut, cut2 - cut), stream.substr(cut2)}) {
                const Events more = decoder.feed(part);
                got.insert(got.end(), more.begin(), more.end());
            }
            const Events rest = decoder.finish();
            got.insert(got.end(), rest.begin(), rest.end());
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
