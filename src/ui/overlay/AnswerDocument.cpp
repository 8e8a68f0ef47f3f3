#include "ui/overlay/AnswerDocument.h"

#include "ui/overlay/OverlayMetrics.h"

#include <QAbstractTextDocumentLayout>
#include <QFontDatabase>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>

namespace {

using AnswerText::Block;
using Size = OverlayMetrics::Size;

// Room for the bullet and the 8 px after it; wrapped lines start under the text, not the bullet.
constexpr qreal bulletIndent = 16;

QTextCharFormat textFormat(const QColor &color, int pixelSize)
{
    QTextCharFormat format;
    QFont font;
    font.setPixelSize(pixelSize);
    format.setFont(font);
    format.setForeground(color);
    return format;
}

QTextCharFormat monospaceFormat(const QColor &color, int pixelSize)
{
    QTextCharFormat format;
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(pixelSize);
    format.setFont(font);
    format.setFontFixedPitch(true);
    format.setForeground(color);
    return format;
}

QTextCharFormat codeFormat(const QColor &color, qreal scale)
{
    return monospaceFormat(color, OverlayMetrics::scaled(Size::code, scale));
}

// A code span inside a line: monospaced, a little smaller than the text, on a faint ground.
QTextCharFormat codeSpanFormat(const QColor &color, qreal scale)
{
    QTextCharFormat format = monospaceFormat(color, OverlayMetrics::scaled(Size::answer, scale) - 1);
    format.setBackground(QColor(255, 255, 255, 26));
    return format;
}

// Space above a block: the stack's spacing, plus the padding of a code box on either side.
qreal topMargin(const QList<Block> &blocks, qsizetype index, qreal scale)
{
    const bool code = blocks.at(index).kind == Block::Kind::Code;
    qreal margin = code ? Size::codePadding : 0;
    if (index > 0) {
        margin += OverlayMetrics::scaled(Size::blockSpacing, scale);
        if (blocks.at(index - 1).kind == Block::Kind::Code)
            margin += Size::codePadding;
    }
    return margin;
}

} // namespace

AnswerDocument::AnswerDocument(QObject *parent) : QObject(parent) {}

void AnswerDocument::setMarkdown(const QString &markdown)
{
    if (markdown == m_markdown)
        return;
    m_markdown = markdown;
    render();
    Q_EMIT markdownChanged();
}

void AnswerDocument::setStreaming(bool streaming)
{
    if (streaming == m_streaming)
        return;
    m_streaming = streaming;
    render();
    Q_EMIT streamingChanged();
}

void AnswerDocument::setTextScale(qreal scale)
{
    if (qFuzzyCompare(scale, m_textScale) || scale <= 0)
        return;
    m_textScale = scale;
    m_blocks.clear(); // every block again, at the new sizes
    render();
    Q_EMIT textScaleChanged();
}

void AnswerDocument::setDocument(QQuickTextDocument *document)
{
    if (document == m_quickDocument)
        return;
    m_quickDocument = document;
    m_blocks.clear();
    if (QTextDocument *text = document ? document->textDocument() : nullptr) {
        text->setUndoRedoEnabled(false);
        text->setDocumentMargin(0);
        text->clear();
        // Only the lines near the visible part of the scrolled answer get scene-graph nodes, so a
        // frame costs the same at the end of a long answer as at its start.
        if (auto *edit = qobject_cast<QQuickItem *>(document->parent()))
            edit->setFlag(QQuickItem::ItemObservesViewport);
        // A new width moves the code blocks without any change of the answer.
        connect(text->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
                &AnswerDocument::updateCodeBlocks);
    }
    render();
    Q_EMIT documentChanged();
}

QString AnswerDocument::plainText() const
{
    if (!m_quickDocument || !m_quickDocument->textDocument())
        return {};
    QString text = m_quickDocument->textDocument()->toPlainText();
    text.replace(QChar::LineSeparator, u'\n');
    return text;
}

bool AnswerDocument::openLink(const QString &link) const
{
    return AnswerText::openLink(QUrl(link));
}

void AnswerDocument::render()
{
    QTextDocument *document = m_quickDocument ? m_quickDocument->textDocument() : nullptr;
    if (!document)
        return;
    QList<Block> next = AnswerText::blocks(m_streaming ? AnswerText::whileStreaming(m_markdown) : m_markdown);
    qsizetype same = 0;
    while (same < m_blocks.size() && same < next.size() && m_blocks.at(same) == next.at(same))
        ++same;
    if (same == m_blocks.size() && same == next.size())
        return;

    const int answerSize = OverlayMetrics::scaled(Size::answer, m_textScale);
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    // A code block that only grew at its end gets the new characters appended, nothing else.
    const qsizetype last = m_blocks.size() - 1;
    if (same == last && next.size() == m_blocks.size() && next.at(last).kind == Block::Kind::Code &&
        m_blocks.at(last).kind == Block::Kind::Code && next.at(last).text.startsWith(m_blocks.at(last).text)) {
        cursor.movePosition(QTextCursor::End);
        QString added = next.at(last).text.mid(m_blocks.at(last).text.size());
        cursor.insertText(added.replace(u'\n', QChar::LineSeparator), codeFormat(m_primary, m_textScale));
    } else {
        if (same == 0) {
            cursor.select(QTextCursor::Document);
        } else {
            const QTextBlock kept = document->findBlockByNumber(int(same - 1));
            cursor.setPosition(kept.position() + kept.length() - 1);
            cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        }
        cursor.removeSelectedText();
        for (qsizetype i = same; i < next.size(); ++i) {
            const Block &block = next.at(i);
            QTextBlockFormat format;
            format.setTopMargin(topMargin(next, i, m_textScale));
            format.setLineHeight(block.kind == Block::Kind::Code ? 100 : 115, QTextBlockFormat::ProportionalHeight);
            if (block.kind == Block::Kind::Code) {
                format.setLeftMargin(Size::codePadding);
                format.setRightMargin(Size::codePadding);
                format.setNonBreakableLines(false);
            } else if (block.kind == Block::Kind::Bullet) {
                // The bullet hangs at the side where the line starts: the right for right-to-left
                // text, whose block the layout does not mirror on its own.
                const qreal indent = bulletIndent * m_textScale;
                const bool rightToLeft = block.text.isRightToLeft();
                if (rightToLeft)
                    format.setRightMargin(indent);
                else
                    format.setLeftMargin(indent);
                format.setTextIndent(-indent);
                format.setTabPositions(
                    {QTextOption::Tab(indent, rightToLeft ? QTextOption::RightTab : QTextOption::LeftTab)});
            }
            if (i == 0)
                cursor.setBlockFormat(format);
            else
                cursor.insertBlock(format);

            if (block.kind == Block::Kind::Code) {
                QString code = block.text;
                cursor.insertText(code.replace(u'\n', QChar::LineSeparator), codeFormat(m_primary, m_textScale));
                continue;
            }
            if (block.kind == Block::Kind::Bullet)
                cursor.insertText(QStringLiteral("\u2022\t"), textFormat(m_secondary, answerSize));
            for (const AnswerText::Span &span : AnswerText::inlineMarkdown(block.text)) {
                QTextCharFormat format =
                    span.code ? codeSpanFormat(m_primary, m_textScale) : textFormat(m_primary, answerSize);
                if (span.strong)
                    format.setFontWeight(QFont::Bold);
                if (span.emphasis)
                    format.setFontItalic(true);
                if (span.strikethrough)
                    format.setFontStrikeOut(true);
                if (!span.link.isEmpty() && AnswerText::isOpenable(QUrl(span.link))) {
                    format.setAnchor(true);
                    format.setAnchorHref(span.link);
                    format.setForeground(QColor(100, 170, 255));
                    format.setFontUnderline(true);
                }
                cursor.insertText(span.text, format);
            }
        }
    }
    // The layout may report the new size from endEditBlock(); m_blocks must already match the
    // document then, or updateCodeBlocks() pairs new text blocks with the old kinds.
    const bool countChanged = next.size() != m_blocks.size();
    m_blocks = std::move(next);
    cursor.endEditBlock();
    updateCodeBlocks();
    if (countChanged)
        Q_EMIT blockCountChanged();
}

void AnswerDocument::updateCodeBlocks()
{
    QTextDocument *document = m_quickDocument ? m_quickDocument->textDocument() : nullptr;
    QVariantList codeBlocks;
    if (document && document->documentLayout()) {
        QTextBlock textBlock = document->begin();
        for (const Block &block : std::as_const(m_blocks)) {
            if (!textBlock.isValid())
                break;
            if (block.kind == Block::Kind::Code)
                codeBlocks.append(document->documentLayout()->blockBoundingRect(textBlock));
            textBlock = textBlock.next();
        }
    }
    if (codeBlocks != m_codeBlocks) {
        m_codeBlocks = codeBlocks;
        Q_EMIT codeBlocksChanged();
    }
}
