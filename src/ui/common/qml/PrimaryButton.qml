import QtQuick
import QtQuick.Controls

// The one main action of a step, dialog or section: filled with the desktop's accent colour, its
// text in the accent's own text colour, with a ring around it while it has the keyboard focus.
// Every other button stays the style's plain one.
Button {
    id: button
    highlighted: true
    padding: 8
    leftPadding: 16
    rightPadding: 16
    Accessible.name: text

    contentItem: Label {
        text: button.text
        font: button.font
        color: button.palette.highlightedText
        opacity: button.enabled ? 1 : 0.6
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitWidth: 88
        implicitHeight: 32
        radius: 5
        color: !button.enabled ? Qt.rgba(button.palette.highlight.r, button.palette.highlight.g,
                                         button.palette.highlight.b, 0.45)
             : button.down ? Qt.darker(button.palette.highlight, 1.2)
             : button.hovered ? Qt.lighter(button.palette.highlight, 1.1)
             : button.palette.highlight
        // The focus ring: outside the fill, in the accent, so it shows on light and dark alike.
        Rectangle {
            anchors.fill: parent
            anchors.margins: -3
            radius: parent.radius + 3
            color: "transparent"
            border.width: 2
            border.color: button.palette.highlight
            visible: button.visualFocus
        }
    }
}
