// Rendering the answer into a TextEdit's document while it streams: whatever the pieces, the
// document always reads as a fresh rendering of the answer so far, and the blocks before the
// last one are left untouched.
#include "ui/overlay/AnswerDocument.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

namespace {

QQmlEngine &engine()
{
    static QQmlEngine *shared = new QQmlEngine(QCoreApplication::instance());
    return *shared;
}

struct Edit {
    Edit() : component(&engine())
    {
        component.setData("import QtQuick\nTextEdit { width: 400; textFormat: TextEdit.RichText }", QUrl());
        item.reset(qobject_cast<QQuickItem *>(component.create()));
        document.setDocument(item->property("textDocument").value<QQuickTextDocument *>());
    }
    QTextDocument &text() const { return *document.document()->textDocument(); }

    QQmlComponent component;
    std::unique_ptr<QQuickItem> item;
    AnswerDocument document;
};

QString rendered(const QString &markdown)
{
    Edit fresh;
    fresh.document.setMarkdown(markdown);
    return fresh.text().toRawText();
}

QString answer()
{
    return QStringLiteral("Intro with **bold** and `code`.\n\n- first *item*\n- second\n\n```cpp\nint x = 1;\n"
                          "    return x;\n```\nAfter the code.\n1. numbered\n```\nunclosed\nfence");
}

} // namespace

class AnswerDocumentTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void growingAnswerReadsAsAFreshRendering_data()
    {
        QTest::addColumn<int>("pieceLength");
        QTest::newRow("1") << 1;
        QTest::newRow("4") << 4;
        QTest::newRow("7") << 7;
    }

    void growingAnswerReadsAsAFreshRendering()
    {
        QFETCH(int, pieceLength);
        const QString full = answer();
        Edit streaming;
        for (qsizetype end = pieceLength;; end += pieceLength) {
            const QString prefix = full.left(end);
            streaming.document.setMarkdown(prefix);
            QCOMPARE(streaming.text().toRawText(), rendered(prefix));
            QCOMPARE(streaming.text().blockCount(), std::max<qsizetype>(1, AnswerText::blocks(prefix).size()));
            if (end >= full.size())
                break;
        }
    }

    void earlierBlocksStayUntouched()
    {
        Edit edit;
        edit.document.setMarkdown(QStringLiteral("First line\n- a bullet\nThe last li"));
        QTextDocument &text = edit.text();
        int firstChange = -1;
        connect(&text, &QTextDocument::contentsChange, this, [&](int position, int, int) {
            if (firstChange < 0 || position < firstChange)
                firstChange = position;
        });
        edit.document.setMarkdown(QStringLiteral("First line\n- a bullet\nThe last line grows"));
        QCOMPARE(firstChange, text.findBlockByNumber(2).position() - 1);
        QVERIFY(text.findBlockByNumber(2).text().endsWith(QLatin1String("grows")));
    }

    void clearingEmptiesTheDocument()
    {
        Edit edit;
        edit.document.setMarkdown(QStringLiteral("a\n```\nb"));
        QCOMPARE(edit.document.codeBlocks().size(), 1);
        edit.document.setMarkdown(QString());
        QCOMPARE(edit.text().toRawText(), QString());
        QCOMPARE(edit.document.codeBlocks().size(), 0);
        QCOMPARE(edit.document.blockCount(), 0);
    }

    void onlyWebAndMailLinksBecomeLinks()
    {
        Edit edit;
        edit.document.setMarkdown(QStringLiteral("[web](https://example.org) [file](file:///etc/passwd)"));
        QStringList anchors;
        for (auto it = edit.text().begin().begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isAnchor())
                anchors << it.fragment().charFormat().anchorHref();
        QCOMPARE(anchors, QStringList{"https://example.org"});
        QVERIFY(edit.text().toPlainText().contains(QLatin1String("file")));
        QVERIFY(!edit.document.openLink(QStringLiteral("file:///etc/passwd")));
    }
};

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    QGuiApplication app(argc, argv);
    AnswerDocumentTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_answer_document.moc"
