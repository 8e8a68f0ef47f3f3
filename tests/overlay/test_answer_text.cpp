#include "ui/overlay/AnswerText.h"

#include <QGuiApplication>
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
Block code(const char *s)
{
    return {Kind::Code, QString::fromUtf8(s)};
}

Span plain(const char *s)
{
    Span span;
    span.text = QString::fromUtf8(s);
    return span;
}
Span strong(const char *s)
{
    Span span;
    span.text = QString::fromUtf8(s);
    span.strong = true;
    return span;
}
Span emphasis(const char *s)
{
    Span span;
    span.text = QString::fromUtf8(s);
    span.emphasis = true;
    return span;
}
Span strike(const char *s)
{
    Span span;
    span.text = QString::fromUtf8(s);
    span.strikethrough = true;
    return span;
}
Span codeSpan(const char *s)
{
    Span span;
    span.text = QString::fromUtf8(s);
    span.code = true;
    return span;
}
Span linked(const char *s, const char *target)
{
    Span span;
    span.text = QString::fromUtf8(s);
    span.link = QString::fromUtf8(target);
    return span;
}

} // namespace

class AnswerTextTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void blocks_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QList<Block>>("blocks");
        using B = QList<Block>;
        QTest::newRow("nothing") << "" << B{};
        QTest::newRow("bold word is one text line") << "Use **Redis** here" << B{text("Use **Redis** here")};
        QTest::newRow("three bullet markers, a dash glued to a word")
            << "- one\n* two\n\u2022 three\n-four" << B{bullet("one"), bullet("two"), bullet("three"), text("-four")};
        QTest::newRow("indented bullet keeps the blank after its marker") << "  -  word" << B{bullet(" word")};
        QTest::newRow("fence with language, indentation kept")
            << "```python\nx = 1\n    return x\n```" << B{code("x = 1\n    return x")};
        QTest::newRow("empty fence") << "```\n```" << B{code("")};
        QTest::newRow("a lone fence line") << "```" << B{code("")};
        QTest::newRow("unclosed fence while streaming") << "```\na\nb" << B{code("a\nb")};
        QTest::newRow("fence marker with blanks around it")
            << "  ```  \ncode\n\t```\t\nafter" << B{code("code"), text("after")};
        QTest::newRow("numbered items stay text") << "1. First\n2. Second" << B{text("1. First"), text("2. Second")};
        QTest::newRow("blank lines separate, inside a fence they are code")
            << "a\n\n   \n\t\nb\n```\n\n  \n```" << B{text("a"), text("b"), code("\n  ")};
        QTest::newRow("two paragraphs stay two blocks") << "First\n\nSecond" << B{text("First"), text("Second")};
        QTest::newRow("lines are not joined") << "one\ntwo" << B{text("one"), text("two")};
        QTest::newRow("trailing line feed adds nothing") << "a\n" << B{text("a")};
        QTest::newRow("carriage return is not special") << "a\r\nb" << B{text("a\r"), text("b")};
        QTest::newRow("paragraph trimmed, code not") << "  hi  \n```\n  keep  \n```" << B{text("hi"), code("  keep  ")};
        QTest::newRow("headings and quotes are text") << "# Title\n> quote" << B{text("# Title"), text("> quote")};
        QTest::newRow("text after a fence") << "```\nx\n```\n- y" << B{code("x"), bullet("y")};
    }

    void blocks()
    {
        QFETCH(QString, markdown);
        QFETCH(QList<Block>, blocks);
        QCOMPARE(AnswerText::blocks(markdown), blocks);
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
        using S = QList<Span>;
        QTest::newRow("bold word") << "Use **Redis** here" << S{plain("Use "), strong("Redis"), plain(" here")};
        QTest::newRow("emphasis and strikethrough")
            << "*maybe* ~~not~~" << S{emphasis("maybe"), plain(" "), strike("not")};
        QTest::newRow("code span") << "call `fetch()` now" << S{plain("call "), codeSpan("fetch()"), plain(" now")};
        QTest::newRow("link") << "see [docs](https://example.org/a)"
                              << S{plain("see "), linked("docs", "https://example.org/a")};
        QTest::newRow("broken strong falls back to the text") << "**unclosed" << S{plain("**unclosed")};
        QTest::newRow("heading marker stays") << "# Not a heading" << S{plain("# Not a heading")};
        QTest::newRow("number stays") << "1. First" << S{plain("1. First")};
        QTest::newRow("quote marker stays") << "> said" << S{plain("> said")};
        QTest::newRow("dash item inside a bullet stays") << "- nested" << S{plain("- nested")};
        QTest::newRow("thematic break stays") << "***" << S{plain("***")};
        QTest::newRow("html is text") << "<b>x</b>" << S{plain("<b>x</b>")};
        QTest::newRow("leading blank kept") << " word" << S{plain(" word")};
        QTest::newRow("reference definition shown as written")
            << "[1]: https://example.org" << S{plain("[1]: https://example.org")};
        QTest::newRow("image is not loaded") << "a ![x](https://example.org/i.png) b" << S{plain("a  b")};
        QTest::newRow("empty") << "" << S{};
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
        QTest::newRow("https") << "https://example.org" << true;
        QTest::newRow("http, upper case") << "HTTP://example.org" << true;
        QTest::newRow("mailto") << "mailto:a@example.org" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("custom scheme") << "tovrin://x" << false;
        QTest::newRow("relative") << "docs/a.html" << false;
        QTest::newRow("nothing") << "" << false;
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
