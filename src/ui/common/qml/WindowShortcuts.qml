import QtQuick
import QtQuick.Controls

// Ctrl+Q quits the application; Ctrl+W and Escape close the window it is placed in, as in every
// desktop application's windows. Escape is left to an open popup (a list, a menu) first.
Item {
    id: shortcuts

    function inPopup(item) {
        for (let p = item; p; p = p.parent)
            if (p === Overlay.overlay)
                return true
        return false
    }

    Shortcut {
        sequence: "Ctrl+Q"
        context: Qt.WindowShortcut
        onActivated: Qt.quit()
    }
    Shortcut {
        sequence: "Ctrl+W"
        context: Qt.WindowShortcut
        onActivated: shortcuts.Window.window.close()
    }
    Shortcut {
        sequence: "Escape"
        context: Qt.WindowShortcut
        enabled: !shortcuts.inPopup(shortcuts.Window.activeFocusItem)
        onActivated: shortcuts.Window.window.close()
    }
}
