#include "AnswerEvents.h"

#include <boost/json.hpp>

#include <QTest>

// The events of a streamed answer as a client reads them, text escaped as a JSON library would.
class TestAnswerEvents : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void events_data();
    void events();
    void everyCharacterAsTheLibraryWritesIt();
};

void TestAnswerEvents::events_data()
{
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("member");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("event");
    QTest::newRow("done") << QByteArray("done") << QByteArray() << QByteArray()
                          << QByteArray("data: {\"type\":\"done\"}\n\n");
    QTest::newRow("plain text") << QByteArray("text") << QByteArray("text") << QByteArray("Hello")
                                << QByteArray("data: {\"type\":\"text\",\"text\":\"Hello\"}\n\n");
    QTest::newRow("empty text") << QByteArray("text") << QByteArray("text") << QByteArray()
                                << QByteArray("data: {\"type\":\"text\",\"text\":\"\"}\n\n");
    QTest::newRow("quotes, backslashes, line breaks, a tab, a bell, UTF-8")
        << QByteArray("error") << QByteArray("message") << QByteArray("a \"q\" \\ \n\r\t\x07 \xc3\xa9\x7f")
        << QByteArray("data: {\"type\":\"error\",\"message\":\"a \\\"q\\\" \\\\ \\n\\r\\t\\u0007 \xc3\xa9\x7f\"}\n\n");
    QTest::newRow("a NUL inside") << QByteArray("text") << QByteArray("text") << QByteArray("a\0b", 3)
                                  << QByteArray("data: {\"type\":\"text\",\"text\":\"a\\u0000b\"}\n\n");
}

void TestAnswerEvents::events()
{
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, member);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, event);
    std::string out = "before|";
    AnswerEvents::append(out, type.toStdString(), member.toStdString(), text.toStdString());
    QCOMPARE(QByteArray::fromStdString(out), "before|" + event);
}

// Each byte alone and between others: the same text as boost::json's serializer.
void TestAnswerEvents::everyCharacterAsTheLibraryWritesIt()
{
    for (int c = 0; c < 256; ++c) {
        const std::string text = std::string("x") + char(c) + "y" + char(c);
        std::string out;
        AnswerEvents::append(out, "text", "text", text);
        const std::string expected =
            "data: {\"type\":\"text\",\"text\":" + boost::json::serialize(boost::json::string_view(text)) + "}\n\n";
        QVERIFY2(out == expected, std::to_string(c).c_str());
    }
}

QTEST_GUILESS_MAIN(TestAnswerEvents)
#include "test_answer_events.moc"
