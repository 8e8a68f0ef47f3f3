#pragma once

#include <QObject>
#include <QPointer>

class AppSettings;
#include <QQuickWindow>
class SessionController;

// The floating overlay window: on top, on every desktop, never taking the focus, its opacity and
// click-through from the settings. Its content is OverlayView.qml bound to `session` and
// `settings`. Created once by the application's delegate, not shown by construction. Main thread
// only; `session` and `settings` must outlive it.
class OverlayPanel : public QObject {
    Q_OBJECT

public:
    OverlayPanel(SessionController &session, AppSettings &settings, QObject *parent = nullptr);
    ~OverlayPanel() override;

    // Opacity from `overlayOpacity`, click-through from `clickThrough`.
    void applySettings();
    // Shows without activating when hidden, else hides.
    void toggleVisible();
    // Brings the panel to the front without activating the application.
    void orderFrontRegardless();
    void orderOut();
    bool isVisible() const;

    QQuickWindow *window() const { return m_window; }

Q_SIGNALS:
    void visibleChanged(bool visible);

private:
    AppSettings &m_settings;
    QPointer<QQuickWindow> m_window;
};
