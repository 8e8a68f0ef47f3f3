#include "ui/overlay/AnswerText.h"

#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUrl>

using AnswerText::Block;
using AnswerText::Span;
using Kind = Block::Kind;

namespace QTest {
template <> inline char *toString(const Block &block)
{
    static const char *names[] = {"text", "bullet", "code"};
    return qstrdup(QByteArray(names[int(block.kind)]) + "(\"" + block.text.toUtf8() + "\")");
}
template <> inline char *toString(const Span &span)
{
    QByteArray flags;
    if (span.strong)
        flags += " strong";
    if (span.emphasis)
        flags += " emphasis";
    if (span.strikethrough)
        flags += " strike";
    if (span.code)
        flags += " code";
    if (!span.link.isEmpty())
        flags += " link=" + span.link.toUtf8();
    return qstrdup("\"" + span.text.toUtf8() + "\"" + flags);
}
} // namespace QTest

namespace {

Block text(const char *s)
{
    return {Kind::Text, QString::fromUtf8(s)};
}
Block bullet(const char *s)
{
    return {Kind::Bullet, QString::fromUtf8(s)};
}

// One table of tests/data/answer-markdown.json.
QJsonArray table(const char *name)
{
    QFile file(QStringLiteral(TOVRIN_TEST_DATA "/answer-markdown.json"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("answer-markdown.json can't be read");
    return QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String(name)).toArray();
}

} // namespace

class AnswerTextTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The cases live in one data file that the phone page's test reads too.
    void blocks_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QList<Block>>("blocks");
        for (const QJsonValue &item : table("blocks")) {
            const QJsonObject row = item.toObject();
            QList<Block> blocks;
            for (const QJsonValue &block : row.value("blocks").toArray()) {
                const QString kind = block.toArray().at(0).toString();
                blocks.append({kind == "code" ? Kind::Code : kind == "bullet" ? Kind::Bullet : Kind::Text,
                               block.toArray().at(1).toString()});
            }
            QTest::newRow(qPrintable(row.value("name").toString())) << row.value("markdown").toString() << blocks;
        }
    }

    void blocks()
    {
        QFETCH(QString, markdown);
        QFETCH(QList<Block>, blocks);
        QCOMPARE(AnswerText::blocks(markdown), blocks);
    }

    // While the answer grows, a marker open at its end never shows as raw stars or backticks.
    void whileStreaming_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("shown");
        for (const QJsonValue &item : table("streaming")) {
            const QJsonObject row = item.toObject();
            QTest::newRow(qPrintable(row.value("name").toString()))
                << row.value("markdown").toString() << row.value("shown").toString();
        }
    }

    void whileStreaming()
    {
        QFETCH(QString, markdown);
        QFETCH(QString, shown);
        QCOMPARE(AnswerText::whileStreaming(markdown), shown);
        // As the reader reads it: no marker is left over as text on the last line.
        const QList<Block> blocks = AnswerText::blocks(shown);
        if (blocks.isEmpty() || blocks.last().kind == Kind::Code)
            return;
        for (const Span &span : AnswerText::inlineMarkdown(blocks.last().text)) {
            QVERIFY2(span.code || (!span.text.contains(QLatin1String("**")) && !span.text.contains(u'`') &&
                                   !span.text.contains(QLatin1String("~~"))),
                     qPrintable(span.text));
        }
    }

    void blocksAreHashable()
    {
        QSet<Block> set{text("a"), bullet("a"), text("a")};
        QCOMPARE(set.size(), 2);
    }

    void inlineMarkdown_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QList<Span>>("spans");
        for (const QJsonValue &item : table("inline")) {
            const QJsonObject row = item.toObject();
            QList<Span> spans;
            for (const QJsonValue &value : row.value("spans").toArray()) {
                const QJsonObject object = value.toObject();
                Span span;
                span.text = object.value("text").toString();
                span.strong = object.value("strong").toBool();
                span.emphasis = object.value("emphasis").toBool();
                span.strikethrough = object.value("strikethrough").toBool();
                span.code = object.value("code").toBool();
                span.link = object.value("link").toString();
                spans.append(span);
            }
            QTest::newRow(qPrintable(row.value("name").toString())) << row.value("line").toString() << spans;
        }
    }

    void inlineMarkdown()
    {
        QFETCH(QString, line);
        QFETCH(QList<Span>, spans);
        QCOMPARE(AnswerText::inlineMarkdown(line), spans);
    }

    void onlyWebAndMailLinksOpen_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("openable");
        for (const QJsonValue &item : table("links")) {
            const QJsonObject row = item.toObject();
            QTest::newRow(qPrintable(row.value("name").toString()))
                << row.value("url").toString() << row.value("openable").toBool();
        }
    }

    void onlyWebAndMailLinksOpen()
    {
        QFETCH(QString, url);
        QFETCH(bool, openable);
        QCOMPARE(AnswerText::isOpenable(QUrl(url)), openable);
        if (!openable)
            QVERIFY(!AnswerText::openLink(QUrl(url)));
    }
};

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv); // fonts for the text document
    AnswerTextTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_answer_text.moc"
