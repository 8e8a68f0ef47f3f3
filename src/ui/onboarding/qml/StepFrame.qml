import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The frame every step shares: a leading-aligned column whose first element is the title in the
// large-title font and whose last is the main button at the trailing edge.
ColumnLayout {
    id: frame
    required property QtObject theme
    property string title
    property alias mainButton: main
    property bool shown: false
    default property alias content: body.data

    signal mainClicked

    spacing: 16

    Label {
        text: frame.title
        font: frame.theme.largeTitle
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        Accessible.role: Accessible.Heading
    }
    ColumnLayout {
        id: body
        Layout.fillWidth: true
        Layout.fillHeight: true
        spacing: frame.spacing
    }
    RowLayout {
        Layout.fillWidth: true
        visible: main.text.length > 0
        Item { Layout.fillWidth: true }
        Button {
            id: main
            objectName: "mainButton"
            highlighted: true
            Accessible.name: text
            padding: 10
            leftPadding: 18
            rightPadding: 18
            onClicked: frame.mainClicked()
        }
    }
}
