import QtQuick
import QtQuick.Controls

// The standard editing menu of a text field or editor: Undo, Redo, Cut, Copy, Paste, Select All.
// The keyboard shortcuts of these are the text items' own; this adds the mouse and menu-key way.
Menu {
    id: menu
    required property Item target

    function openAtCursor() {
        const r = target.cursorRectangle
        popup(target, r.x, r.y + r.height)
    }

    objectName: "editMenu"

    MenuItem {
        text: "Undo"
        enabled: menu.target.canUndo && !menu.target.readOnly
        onTriggered: menu.target.undo()
    }
    MenuItem {
        text: "Redo"
        enabled: menu.target.canRedo && !menu.target.readOnly
        onTriggered: menu.target.redo()
    }
    MenuSeparator {}
    MenuItem {
        text: "Cut"
        enabled: menu.target.selectedText.length > 0 && !menu.target.readOnly
        onTriggered: menu.target.cut()
    }
    MenuItem {
        text: "Copy"
        enabled: menu.target.selectedText.length > 0
        onTriggered: menu.target.copy()
    }
    MenuItem {
        text: "Paste"
        enabled: menu.target.canPaste && !menu.target.readOnly
        onTriggered: menu.target.paste()
    }
    MenuSeparator {}
    MenuItem {
        text: "Select All"
        enabled: menu.target.length > 0
        onTriggered: menu.target.selectAll()
    }
}
