/*
 * Feeds long texts in several scripts to TranscriptTail::elideHead at 300 px and two lines, then
 * checks the string that comes back. The data function pairs a text with the words that must
 * survive at its end. The result has to be an ellipsis plus an exact suffix of the input that
 * starts on a grapheme boundary. layOut() then wraps that result again with its own QTextLayout,
 * so the fit is measured independently of the code under test.
 */
#include "ui/overlay/TranscriptTail.h"

#include <QFont>
#include <QTest>
#include <QTextBoundaryFinder>
#include <QTextLayout>

namespace {

// Lines `text` takes at `width`, and whether any of them is wider than that.
QPair<int, bool> layOut(const QString &text, const QFont &font, qreal width)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    bool overflows = false;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width decides how much text this line takes, so it must be set before the next
        // createLine() can start in the right place.
        line.setLineWidth(width);
        // Half a pixel of slack absorbs fractional glyph widths: at 300, a line of 300.4 passes
        // and one of 301 overflows.
        overflows = overflows || line.naturalTextWidth() > width + 0.5;
        ++lines;
    }
    layout.endLayout();
    return {lines, overflows};
}

QString repeated(const QString &piece, int times)
{
    QString out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

} // namespace

// The live transcript row keeps the newest words of a long utterance in every script: the cut
// at its head falls between grapheme clusters, and text without spaces still wraps.
class TranscriptTailTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void elideHeadKeepsWholeGraphemes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("newest");

        QTest::newRow("latin words") << repeated(QStringLiteral("word "), 80) + QStringLiteral("newest")
                                     << QStringLiteral("newest");
        // Decomposed accents: a cut before a combining mark would leave it on the ellipsis.
        QTest::newRow("combining accents")
            << repeated(QStringLiteral("e\u0301te\u0301 "), 70) + QStringLiteral("fin") << QStringLiteral("fin");
        QTest::newRow("stacked marks, no spaces")
            << repeated(QStringLiteral("a\u0301\u0308\u0323\u0330\u0331\u0332o\u0302\u0303\u0304"), 120) +
                   QStringLiteral("z")
            << QStringLiteral("z");
        QTest::newRow("hindi vowel signs")
            << repeated(QStringLiteral("किताबें क्यों "), 40) + QStringLiteral("अंत") << QStringLiteral("अंत");
        // No separate ending is added here: the last cluster, a thumb with its skin tone, is
        // itself the newest text and must not be split.
        QTest::newRow("emoji sequences, no spaces")
            << repeated(QStringLiteral("\U0001F469\u200D\U0001F4BB\U0001F1EF\U0001F1F5\U0001F44D\U0001F3FD"), 60)
            << QStringLiteral("\U0001F44D\U0001F3FD");
        QTest::newRow("chinese, no spaces")
            << repeated(QStringLiteral("我们的系统需要处理大量请求"), 20) + QStringLiteral("结束")
            << QStringLiteral("结束");
        QTest::newRow("japanese, no spaces")
            << repeated(QStringLiteral("これまでの経験について教えてください"), 15) + QStringLiteral("終わり")
            << QStringLiteral("終わり");
        QTest::newRow("arabic") << repeated(QStringLiteral("لماذا تريد العمل هنا "), 30) + QStringLiteral("الآن")
                                << QStringLiteral("الآن");
    }

    void elideHeadKeepsWholeGraphemes()
    {
        QFETCH(QString, text);
        QFETCH(QString, newest);
        QFont font;
        font.setPixelSize(13);
        const qreal width = 300;

        const QString shown = TranscriptTail::elideHead(text, font, width, 2);
        QVERIFY(shown.startsWith(QStringLiteral("\u2026")));
        // The ellipsis is one UTF-16 unit, so mid(1) removes exactly that.
        const QString tail = shown.mid(1);
        QVERIFY(tail.endsWith(newest));
        QVERIFY(tail.size() > newest.size());
        QVERIFY(text.endsWith(tail));
        // The finder runs over the whole text, because the start of the tail taken alone would
        // count as a boundary wherever the cut fell.
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
        graphemes.setPosition(text.size() - tail.size());
        QVERIFY2(graphemes.isAtBoundary(), qPrintable(tail.left(4)));

        const auto [lines, overflows] = layOut(shown, font, width);
        QVERIFY(lines <= 2);
        QVERIFY(!overflows);
    }
};

QTEST_MAIN(TranscriptTailTest)
#include "test_transcript_tail.moc"
