#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

// ResumeImporter for QML: `ResumeLoader { onLoaded: (text) => settings.resume = text }`.
// pick() runs the file chooser, load() reads a dropped file; both read off the main thread and
// emit loaded() on it, only when the file gave a text (an empty one included). When several reads
// overlap, only the newest one's text is delivered, so a slow old file never replaces a newer
// choice. Main thread only.
class ResumeLoader : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

public:
    explicit ResumeLoader(QObject *parent = nullptr);

    bool busy() const { return m_pending > 0; }

    // `over` (optional) is an item in the window the chooser should stay in front of.
    Q_INVOKABLE void pick(QQuickItem *over = nullptr);
    Q_INVOKABLE void load(const QUrl &url);

Q_SIGNALS:
    void loaded(const QString &text);
    void busyChanged();

private:
    template <typename Future> void deliver(Future future);

    int m_pending = 0;
    quint64 m_generation = 0;
};
