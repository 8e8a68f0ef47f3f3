#pragma once

#include <QObject>
#include <QString>

// Counts for the views, as a QML singleton `TextMetrics`. Any thread.
class TextMetrics : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // User-perceived characters (grapheme clusters): an emoji, a flag or a letter with its
    // combining marks each count once.
    Q_INVOKABLE static int characterCount(const QString &text);
};
