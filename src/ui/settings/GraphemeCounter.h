#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// User-perceived characters (grapheme clusters), for the resume's character count: an emoji, a
// flag or a letter with its combining marks each count once. A QML singleton `GraphemeCounter`.
// Any thread.
class GraphemeCounter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    static int count(const QString &text);
    Q_INVOKABLE int countOf(const QString &text) const { return count(text); }
};
