#pragma once

#include "ui/overlay/AnswerText.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQuickTextDocument>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class QTextDocument;

// Renders the answer into the text document of one TextEdit, so a selection spans the whole
// answer. While the answer streams only its last blocks change: the blocks before the first
// difference stay in the document untouched, so their layout and scene-graph nodes are reused.
// One document block per answer block; code lines are joined with line separators.
// Main thread only; the TextEdit owns the document and must outlive this object's use of it.
class AnswerDocument : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString markdown READ markdown WRITE setMarkdown NOTIFY markdownChanged)
    // True while the answer still grows: markers open at its end are not shown as raw text.
    Q_PROPERTY(bool streaming READ streaming WRITE setStreaming NOTIFY streamingChanged)
    Q_PROPERTY(QQuickTextDocument *document READ document WRITE setDocument NOTIFY documentChanged)
    // What the table's text sizes are scaled by (OverlayMetrics' textScale); a change lays the
    // whole answer out again.
    Q_PROPERTY(qreal textScale READ textScale WRITE setTextScale NOTIFY textScaleChanged)
    Q_PROPERTY(QColor primary MEMBER m_primary)
    Q_PROPERTY(QColor secondary MEMBER m_secondary)
    // Where the code blocks' text lies in the document (QRectF, document coordinates), for the
    // boxes drawn behind them; follows every layout change, a new width included.
    Q_PROPERTY(QVariantList codeBlocks READ codeBlocks NOTIFY codeBlocksChanged)
    Q_PROPERTY(int blockCount READ blockCount NOTIFY blockCountChanged)

public:
    explicit AnswerDocument(QObject *parent = nullptr);

    QString markdown() const { return m_markdown; }
    void setMarkdown(const QString &markdown);
    qreal textScale() const { return m_textScale; }
    void setTextScale(qreal scale);
    bool streaming() const { return m_streaming; }
    void setStreaming(bool streaming);
    QQuickTextDocument *document() const { return m_quickDocument; }
    void setDocument(QQuickTextDocument *document);
    QVariantList codeBlocks() const { return m_codeBlocks; }
    int blockCount() const { return int(m_blocks.size()); }

    // The answer as the user reads it, as plain text (code lines on lines of their own).
    Q_INVOKABLE QString plainText() const;

    // Opens http, https and mailto links; ignores every other scheme.
    Q_INVOKABLE bool openLink(const QString &link) const;

Q_SIGNALS:
    void markdownChanged();
    void streamingChanged();
    void textScaleChanged();
    void documentChanged();
    void codeBlocksChanged();
    void blockCountChanged();

private:
    void render();
    void updateCodeBlocks();

    QString m_markdown;
    bool m_streaming = false;
    qreal m_textScale = 1;
    QPointer<QQuickTextDocument> m_quickDocument;
    QList<AnswerText::Block> m_blocks; // what the document shows now
    QVariantList m_codeBlocks;
    QColor m_primary = QColor(255, 255, 255, 235);
    QColor m_secondary = QColor(255, 255, 255, 140);
};
