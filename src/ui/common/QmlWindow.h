#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>

#include <QQuickWindow>

// A titled application window whose content is a QML file with a Window at its root: made once
// and reused, so its view keeps its state between openings; closing it only hides it. The settings
// and onboarding windows are these. Main thread only; the QML window lives as long as this object.
class QmlWindow : public QObject {
    Q_OBJECT

public:
    QmlWindow(const QUrl &qml, const QVariantMap &initialProperties, QObject *parent = nullptr);
    ~QmlWindow() override;

    // Shows, raises and activates the window, above the overlay.
    void show();
    void close();
    bool isVisible() const;
    QQuickWindow *window() const { return m_window; }

Q_SIGNALS:
    // After the window was closed by the user or by close(); it is hidden by then.
    void closed();

protected:
    // For subclasses that hand themselves to the view: load() it from the constructor's body,
    // where the object is already of its final type (QML reads its methods once, at first sight).
    explicit QmlWindow(QObject *parent);
    void load(const QUrl &qml, const QVariantMap &initialProperties);

    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QQuickWindow> m_window;
};
