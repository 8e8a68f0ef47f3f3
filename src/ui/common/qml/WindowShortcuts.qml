import QtQuick

// Ctrl+Q quits the application and Ctrl+W closes the window it is placed in, as in every
// desktop application's windows.
Item {
    id: shortcuts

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
}
