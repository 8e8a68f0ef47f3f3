#pragma once

#include <QList>
#include <QRect>

class QWindow;

// The window-manager hints Qt does not set, written straight to the X server through xcb. Every
// function does nothing (or answers false) when the application is not on the xcb platform.
// Main thread only.
namespace X11Window {

bool isAvailable();

// Adds SKIP_TASKBAR, SKIP_PAGER and STICKY to `_NET_WM_STATE` and sets `_NET_WM_DESKTOP` to all
// desktops. Only honoured on an unmapped window (the window manager drops both at unmap), so call
// it before every show; it creates the native window if needed.
void prepareForMap(QWindow &window);

// Asks the window manager to keep a mapped window above others (`_NET_WM_STATE_ABOVE`), or no
// longer. Qt only writes the state before the window maps.
void setKeepAbove(QWindow &window, bool above);

// A compositing manager owns `_NET_WM_CM_S<screen>`: windows with an ARGB visual are blended.
bool hasCompositor();

// KWin announces its blur effect with `_KDE_NET_WM_BLUR_BEHIND_REGION` on the root window.
bool offersBlur();
// Asks for blur behind `region` (window coordinates, device pixels).
void setBlurRegion(QWindow &window, const QList<QRect> &region);

} // namespace X11Window
