import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One permission: a status mark, the title and detail, and, while not granted, its button.
Rectangle {
    id: card
    required property QtObject theme
    property string title
    property string detail
    property bool granted: false
    property string buttonTitle

    signal action

    implicitHeight: row.implicitHeight + 28
    radius: 10
    color: theme.secondaryAt(0.08)
    Accessible.role: Accessible.Grouping
    Accessible.name: title + (granted ? ", allowed" : ", not allowed")

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 16
        spacing: 16

        // "checkmark.circle.fill" in green when granted, an empty "circle" otherwise.
        Rectangle {
            objectName: "mark"
            Layout.alignment: Qt.AlignTop
            implicitWidth: 22
            implicitHeight: 22
            radius: 11
            color: card.granted ? card.theme.grantedColor : "transparent"
            border.width: card.granted ? 0 : 1.5
            border.color: card.theme.secondary
            Label {
                anchors.centerIn: parent
                visible: card.granted
                text: "✓"
                color: "white"
                font.bold: true
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            spacing: 4
            Label {
                text: card.title
                font: card.theme.headline
                Layout.fillWidth: true
            }
            Label {
                text: card.detail
                font: card.theme.callout
                color: card.theme.secondary
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        Button {
            objectName: "cardButton"
            visible: !card.granted
            Layout.alignment: Qt.AlignTop
            text: card.buttonTitle
            leftPadding: 16
            rightPadding: 16
            Accessible.name: card.buttonTitle + ": " + card.title
            onClicked: card.action()
        }
    }
}
