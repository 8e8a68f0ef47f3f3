#pragma once

#include <QString>

// What an X server offers Tovrin, asked over a connection of its own (no Qt platform needed), for
// reports. Blocks on the X server; any thread.
struct X11Probe {
    bool reachable = false;
    QString windowManager;    // _NET_WM_NAME of the _NET_SUPPORTING_WM_CHECK window; empty: none
    bool compositor = false;  // someone owns _NET_WM_CM_S<screen>
    bool systemTray = false;  // someone owns _NET_SYSTEM_TRAY_S<screen> (an XEmbed tray)

    // `display` as in $DISPLAY; empty: $DISPLAY.
    static X11Probe of(const QString &display = {});
};
