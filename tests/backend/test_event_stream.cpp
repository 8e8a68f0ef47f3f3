#include "backend/EventStream.h"

#include <QTest>

using EventStream::Event;
using EventStream::LineSplitter;

Q_DECLARE_METATYPE(Event::Kind)

namespace {

QList<QByteArray> splitAll(const QList<QByteArray> &chunks)
{
    LineSplitter splitter;
    QList<QByteArray> lines;
    for (const QByteArray &chunk : chunks) {
        for (QByteArray &line : splitter.feed(chunk))
            lines << line;
    }
    if (auto last = splitter.finish())
        lines << *last;
    return lines;
}

} // namespace

class EventStreamTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void linesEndAtLfCrAndCrLf_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QList<QByteArray>>("lines");
        using L = QList<QByteArray>;
        QTest::newRow("LF") << L{"a\nb\n"} << L{"a", "b"};
        QTest::newRow("CR") << L{"a\rb\r"} << L{"a", "b"};
        QTest::newRow("CRLF") << L{"a\r\nb\r\n"} << L{"a", "b"};
        QTest::newRow("CRLF split across reads") << L{"a\r", "\nb\n"} << L{"a", "b"};
        QTest::newRow("CRLF split by an empty read") << L{"a\r", "", "\nb"} << L{"a", "b"};
        QTest::newRow("CR then CR across reads") << L{"a\r", "\rb"} << L{"a", "b"};
        QTest::newRow("LF then CR is two breaks") << L{"a\n\rb"} << L{"a", "b"};
        QTest::newRow("blank lines carry nothing") << L{"\n\r\n\r\r\n", "\n"} << L{};
        QTest::newRow("unterminated last line") << L{"a\nb"} << L{"a", "b"};
        QTest::newRow("line across reads") << L{"da", "ta: ", "x\r", "\n"} << L{"data: x"};
        QTest::newRow("no break at all") << L{"only"} << L{"only"};
        QTest::newRow("nothing") << L{} << L{};
    }

    void linesEndAtLfCrAndCrLf()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QList<QByteArray>, lines);
        QCOMPARE(splitAll(chunks), lines);
    }

    // Wherever the reads happen to split the stream, the lines are the same.
    void splittingDoesNotDependOnReadBoundaries()
    {
        const QByteArray stream = "data: 1\r\ndata: 2\rdata: 3\n\r\n\r\ndata: 4\r\r\ndata: 5";
        const QList<QByteArray> expected = {"data: 1", "data: 2", "data: 3", "data: 4", "data: 5"};
        QCOMPARE(splitAll({stream}), expected);
        for (qsizetype i = 0; i <= stream.size(); ++i) {
            for (qsizetype j = i; j <= stream.size(); ++j)
                QCOMPARE(splitAll({stream.left(i), stream.mid(i, j - i), stream.mid(j)}), expected);
        }
        QList<QByteArray> bytes;
        for (char c : stream)
            bytes << QByteArray(1, c);
        QCOMPARE(splitAll(bytes), expected);
    }

    // A line may be as long as the limit, across reads or in one; one byte more overflows, and
    // nothing is yielded from then on.
    void linesAreBoundedByTheLimit_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::addColumn<bool>("overflowed");
        using L = QList<QByteArray>;
        QTest::newRow("at the limit") << L{"12345678\nab"} << L{"12345678", "ab"} << false;
        QTest::newRow("at the limit across reads") << L{"1234", "5678", "\r\n"} << L{"12345678"} << false;
        QTest::newRow("at the limit, unterminated") << L{"1234", "5678"} << L{"12345678"} << false;
        QTest::newRow("one past, in one read") << L{"a\n123456789\nb\n"} << L{"a"} << true;
        QTest::newRow("one past across reads") << L{"a\n1234", "56789"} << L{"a"} << true;
        QTest::newRow("one past, later reads ignored") << L{"123456789", "\nb\n"} << L{} << true;
    }

    void linesAreBoundedByTheLimit()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QList<QByteArray>, lines);
        QFETCH(bool, overflowed);
        LineSplitter splitter(8);
        QList<QByteArray> got;
        for (const QByteArray &chunk : chunks) {
            for (QByteArray &line : splitter.feed(chunk))
                got << line;
        }
        if (auto last = splitter.finish())
            got << *last;
        QCOMPARE(got, lines);
        QCOMPARE(splitter.overflowed(), overflowed);
    }

    void onlyValidDataLinesCount_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<Event::Kind>("kind");
        QTest::addColumn<QString>("text");
        const auto piece = Event::Kind::Piece;
        const auto error = Event::Kind::Error;
        const auto ignored = Event::Kind::Ignored;

        QTest::newRow("text") << QByteArray(R"(data: {"type":"text","text":"Hi"})") << piece << "Hi";
        QTest::newRow("text with spaces kept")
            << QByteArray(R"(data: {"type":"text","text":" a b "})") << piece << " a b ";
        QTest::newRow("unicode") << QByteArray(R"(data: {"type":"text","text":"héllo ✓ \u00e9"})") << piece
                                 << QStringLiteral("héllo ✓ é");
        QTest::newRow("other members ignored")
            << QByteArray(R"(data: {"type":"text","text":"a","n":{"x":[1]}})") << piece << "a";
        QTest::newRow("text missing") << QByteArray(R"(data: {"type":"text"})") << piece << "";
        QTest::newRow("text null") << QByteArray(R"(data: {"type":"text","text":null})") << piece << "";
        QTest::newRow("error with message")
            << QByteArray(R"(data: {"type":"error","message":"Limit reached."})") << error << "Limit reached.";
        QTest::newRow("error without message")
            << QByteArray(R"(data: {"type":"error"})") << error << "Something went wrong.";
        QTest::newRow("error message null")
            << QByteArray(R"(data: {"type":"error","message":null})") << error << "Something went wrong.";

        QTest::newRow("no space after colon") << QByteArray(R"(data:{"type":"text","text":"Hi"})") << ignored << "";
        QTest::newRow("upper case field") << QByteArray(R"(DATA: {"type":"text","text":"Hi"})") << ignored << "";
        QTest::newRow("leading space") << QByteArray(R"( data: {"type":"text","text":"Hi"})") << ignored << "";
        QTest::newRow("event field") << QByteArray("event: message") << ignored << "";
        QTest::newRow("id field") << QByteArray("id: 7") << ignored << "";
        QTest::newRow("retry field") << QByteArray("retry: 1000") << ignored << "";
        QTest::newRow("comment") << QByteArray(": keep-alive") << ignored << "";
        QTest::newRow("end marker") << QByteArray("data: [DONE]") << ignored << "";
        QTest::newRow("empty payload") << QByteArray("data: ") << ignored << "";
        QTest::newRow("unknown type") << QByteArray(R"(data: {"type":"done","text":"x"})") << ignored << "";
        QTest::newRow("type in other case") << QByteArray(R"(data: {"type":"Text","text":"x"})") << ignored << "";
        QTest::newRow("no type") << QByteArray(R"(data: {"text":"x"})") << ignored << "";
        QTest::newRow("type not text") << QByteArray(R"(data: {"type":1,"text":"x"})") << ignored << "";
        QTest::newRow("text not text") << QByteArray(R"(data: {"type":"text","text":5})") << ignored << "";
        QTest::newRow("message not text")
            << QByteArray(R"(data: {"type":"text","text":"a","message":[]})") << ignored << "";
        QTest::newRow("error message not text")
            << QByteArray(R"(data: {"type":"error","message":false})") << ignored << "";
        QTest::newRow("array") << QByteArray(R"(data: ["text"])") << ignored << "";
        QTest::newRow("trailing garbage") << QByteArray(R"(data: {"type":"text","text":"a"} x)") << ignored << "";
        // A bad byte costs only itself, not the piece around it.
        QTest::newRow("invalid UTF-8") << QByteArray("data: {\"type\":\"text\",\"text\":\"a\xff\xfe b\"}") << piece
                                       << QStringLiteral("a\ufffd\ufffd b");
        QTest::newRow("truncated UTF-8") << QByteArray("data: {\"type\":\"text\",\"text\":\"\xe2\x9c.\"}") << piece
                                         << QStringLiteral("\ufffd\ufffd.");
        QTest::newRow("garbage bytes") << QByteArray("\x00\x01\x02"
                                                     "data: \x80",
                                                     10)
                                       << ignored << "";
    }

    void onlyValidDataLinesCount()
    {
        QFETCH(QByteArray, line);
        QFETCH(Event::Kind, kind);
        QFETCH(QString, text);
        const Event event = EventStream::decodeLine(line);
        QCOMPARE(event.kind, kind);
        QCOMPARE(event.text, text);
    }
};

QTEST_GUILESS_MAIN(EventStreamTest)
#include "test_event_stream.moc"
