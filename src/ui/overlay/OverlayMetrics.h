#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

// The overlay's type sizes and the padding of its code boxes, in pixels: one table for the answer's
// document layout (OverlayMetrics::Size) and the view (the QML singleton `OverlayMetrics`).
class OverlayMetrics : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(int tagSize READ tagSize CONSTANT)
    Q_PROPERTY(int captionSize READ captionSize CONSTANT)
    Q_PROPERTY(int bodySize READ bodySize CONSTANT)
    Q_PROPERTY(int questionSize READ questionSize CONSTANT)
    Q_PROPERTY(int answerSize READ answerSize CONSTANT)
    Q_PROPERTY(int codeSize READ codeSize CONSTANT)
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

    using QObject::QObject;

    int tagSize() const { return Size::tag; }
    int captionSize() const { return Size::caption; }
    int bodySize() const { return Size::body; }
    int questionSize() const { return Size::question; }
    int answerSize() const { return Size::answer; }
    int codeSize() const { return Size::code; }
    int codePadding() const { return Size::codePadding; }
};
