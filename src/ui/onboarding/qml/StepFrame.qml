import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovrin 1.0

// The frame every step shares: the title in the large-title font at the top, the step's own
// elements in a leading-aligned column below it, and the main button at the bottom trailing
// corner. Title, column and button are anchored rather than nested in one more layout, so a
// label that wraps or a row that appears re-lays the column at once.
Item {
    id: frame
    required property QtObject theme
    property string title
    property alias mainButton: main
    property bool shown: false
    property alias spacing: body.spacing
    default property alias content: body.data

    signal mainClicked

    // What the step needs: its window is sized to it.
    implicitHeight: heading.implicitHeight + body.spacing + body.implicitHeight
                    + (main.visible ? body.spacing + main.implicitHeight : 0)

    Label {
        id: heading
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        text: frame.title
        font: frame.theme.largeTitle
        wrapMode: Text.Wrap
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    ColumnLayout {
        id: body
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: heading.bottom
        anchors.topMargin: spacing
        anchors.bottom: main.visible ? main.top : parent.bottom
        anchors.bottomMargin: main.visible ? spacing : 0
        spacing: 16
    }
    // Return presses the step's main button (a text area keeps its own Return for new lines).
    Shortcut {
        sequences: ["Return", "Enter"]
        context: Qt.WindowShortcut
        enabled: frame.shown && main.visible && main.enabled
        onActivated: main.clicked()
    }
    PrimaryButton {
        id: main
        objectName: "mainButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        visible: text.length > 0
        onClicked: frame.mainClicked()
    }
}
