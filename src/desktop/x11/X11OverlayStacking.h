#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>
#include <QWindow>

// Where the overlay (`window`, always on top) stacks against other windows. The application's own
// windows (those marked with keepAboveProperty) are above it while they are the active window (`_NET_WM_STATE_ABOVE` added, and removed
// again when the user turns to another application), so Settings or a dialog is never hidden under
// it. And it stays above a full-screen window of another application, such as a video call. Window managers stack an
// active full-screen window above the "above" layer (openbox, xfwm4, KWin, Mutter alike), but every one of them keeps a
// transient window above its parent and in at least its parent's layer. So while the active window is another client's
// full-screen window, `window` is made its transient (WM_TRANSIENT_FOR), and released again when
// a window that is not full screen becomes active. When this application's own windows become
// active the choice stands, so they keep their place above the overlay.
//
// Follows `_NET_ACTIVE_WINDOW` and `_NET_CLIENT_LIST_STACKING` on the root window (the latter
// changes when a window enters or leaves full screen). Does nothing off the xcb platform.
// Main thread only; `window` must outlive this object.
class X11OverlayStacking : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT

public:
    // The application's windows that are kept above the overlay while active carry this dynamic
    // property, set to true.
    static constexpr const char *keepAboveProperty = "keepAboveOverlay";

    explicit X11OverlayStacking(QWindow &window, QObject *parent = nullptr);
    ~X11OverlayStacking() override;

    // Call after every show: Qt writes its own WM_TRANSIENT_FOR when it maps the window.
    void windowShown();

    // The full-screen window `window` is held above, 0 when none.
    WId parentWindow() const { return m_parent; }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

Q_SIGNALS:
    void parentChanged();

private:
    void update(bool rewrite = false);

    QPointer<QWindow> m_window;
    QPointer<QWindow> m_raised; // the application's window now kept above the overlay
    WId m_parent = 0;
    bool m_active = false;
};
