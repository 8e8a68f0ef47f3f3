#pragma once

#include <QGuiApplication>
#include <QObject>
#include <QQmlEngine>

// The system clipboard for QML, which has none of its own: `Clipboard.setText(answer)`.
// Main thread only.
class Clipboard : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE void setText(const QString &text) const;
};
