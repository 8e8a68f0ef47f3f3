import QtQuick
import QtQuick.Controls

// A multi-line editor (its font, set on it, passes to the text) that scrolls inside a fixed frame, with the standard editing menu. Tab and
// Shift+Tab move the focus on, as in the rest of the form, instead of typing a tab.
ScrollView {
    id: view
    property alias text: area.text
    property alias area: area
    property alias editMenu: menu
    property string accessibleName
    // The 1-point rounded outline; `outlineColor` lets a drop target light it up.
    property bool outlined: true
    property color outlineColor: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.3)

    signal edited(string text)

    clip: true
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
    background: Rectangle {
        color: view.palette.base
        radius: 6
        border.width: view.outlined ? 1 : 0
        border.color: area.activeFocus ? view.palette.highlight : view.outlineColor
    }

    TextArea {
        id: area
        wrapMode: TextEdit.Wrap
        persistentSelection: true
        selectByMouse: true
        background: null
        Accessible.name: view.accessibleName
        onTextChanged: view.edited(text)

        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
                menu.openAtCursor()
                event.accepted = true
            } else if (event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab) {
                const forward = event.key === Qt.Key_Tab && !(event.modifiers & Qt.ShiftModifier)
                const other = area.nextItemInFocusChain(forward)
                if (other)
                    other.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
                event.accepted = true
            }
        }
        TapHandler {
            acceptedButtons: Qt.RightButton
            onTapped: (point) => menu.popup(area, point.position.x, point.position.y)
        }
        TextEditMenu {
            id: menu
            target: area
        }
    }
}
