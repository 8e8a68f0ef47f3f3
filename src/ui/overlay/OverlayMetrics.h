#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// The overlay's type sizes and the padding of its code boxes, in pixels: one table for the answer's
// document layout (OverlayMetrics::Size) and the view (the QML singleton `OverlayMetrics`).
// The table is drawn for a desktop font of 12 px; every size follows the desktop's font as it is
// and as it changes, and the transcript, question and answer also follow the user's "Text size".
// Main thread only.
class OverlayMetrics : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // The user's choice ("small", "default", "large", "larger"); the view binds it to the setting.
    Q_PROPERTY(QString textSize READ textSize WRITE setTextSize NOTIFY changed)
    // What the transcript, question and answer are scaled by: the desktop's font and the choice.
    Q_PROPERTY(qreal textScale READ textScale NOTIFY changed)
    Q_PROPERTY(int captionSize READ captionSize NOTIFY changed)
    Q_PROPERTY(int bodySize READ bodySize NOTIFY changed)
    Q_PROPERTY(int tagSize READ tagSize NOTIFY changed)
    Q_PROPERTY(int transcriptSize READ transcriptSize NOTIFY changed)
    Q_PROPERTY(int questionSize READ questionSize NOTIFY changed)
    Q_PROPERTY(int answerSize READ answerSize NOTIFY changed)
    Q_PROPERTY(int codeSize READ codeSize NOTIFY changed)
    Q_PROPERTY(int codePadding READ codePadding CONSTANT)

public:
    struct Size {
        static constexpr int tag = 9;          // the speaker tag of a transcript row
        static constexpr int caption = 11;     // the health dots' labels
        static constexpr int body = 12;        // transcript, notices, tool tips
        static constexpr int question = 13;    // the question above the answer, the placeholders
        static constexpr int answer = 15;      // the answer's text
        static constexpr int code = 12;        // code blocks in the answer
        static constexpr int blockSpacing = 8; // between the answer's blocks
        static constexpr int codePadding = 10; // around a code block's text, inside its box
    };

    // The factor of a "Text size" choice; anything unknown is the default, 1.
    static qreal choiceScale(const QString &textSize);
    // The desktop font's pixel size against the table's 12 px, kept within 0.75–2.5.
    static qreal desktopScale();

    explicit OverlayMetrics(QObject *parent = nullptr);

    QString textSize() const { return m_textSize; }
    void setTextSize(const QString &textSize);
    qreal textScale() const { return m_desktop * choiceScale(m_textSize); }

    int captionSize() const { return scaled(Size::caption, m_desktop); }
    int bodySize() const { return scaled(Size::body, m_desktop); }
    int tagSize() const { return scaled(Size::tag, textScale()); }
    int transcriptSize() const { return scaled(Size::body, textScale()); }
    int questionSize() const { return scaled(Size::question, textScale()); }
    int answerSize() const { return scaled(Size::answer, textScale()); }
    int codeSize() const { return scaled(Size::code, textScale()); }
    int codePadding() const { return Size::codePadding; }

    static int scaled(int size, qreal scale);

Q_SIGNALS:
    void changed();

private:
    void followDesktop();

    QString m_textSize = QStringLiteral("default");
    qreal m_desktop = 1;
};
