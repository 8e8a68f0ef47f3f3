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

} // namespace DesktopSession
