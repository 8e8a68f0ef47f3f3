#pragma once

#include <QProcessEnvironment>

// What kind of graphical session the environment describes.
namespace DesktopSession {

// A Wayland session, whatever platform this process runs on (under XWayland it is still one).
inline bool isWayland(const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    return env.value(QStringLiteral("XDG_SESSION_TYPE")) == QLatin1String("wayland") ||
           !env.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty();
}

// A display to open windows on: X11 or Wayland.
inline bool hasDisplay(const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    return !env.value(QStringLiteral("DISPLAY")).isEmpty() || !env.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty();
}

// The Qt platform plugin Tovrin runs on: the user's QT_QPA_PLATFORM, else xcb on a Wayland session
// with XWayland (the overlay needs what only X11 gives: staying on top, opacity, no focus), else
// empty (Qt's own choice).
inline QString platformFor(const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    if (env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        return env.value(QStringLiteral("QT_QPA_PLATFORM"));
    if (!env.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty() && !env.value(QStringLiteral("DISPLAY")).isEmpty())
        return QStringLiteral("xcb");
    return {};
}

} // namespace DesktopSession
