import QtQuick
import QtQuick.Controls

// A single-line text field with the standard editing menu (right click, the Menu key, Shift+F10).
TextField {
    id: field
    property alias editMenu: menu

    persistentSelection: true // the selection survives opening the menu
    selectByMouse: true
    Accessible.name: placeholderText

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
            menu.openAtCursor()
            event.accepted = true
        }
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: (point) => menu.popup(field, point.position.x, point.position.y)
    }
    TextEditMenu {
        id: menu
        target: field
    }
}
