import QtQuick
import Tovrin 1.0
import Tovrin.Overlay 1.0

// One source's health in the header: a coloured dot and its label, the state in the tool tip.
Row {
    id: dot
    property string label
    property int health: SessionController.Off
    // A second line for the tool tip, e.g. where speech is recognised.
    property string note
    readonly property string help: label + suffix(health) + (note ? "\n" + note : "")
    spacing: 4
    Accessible.role: Accessible.StaticText // an Indicator has no AT-SPI role: read as text
    Accessible.name: help

    function color(health) {
        switch (health) {
        case SessionController.Connecting: return OverlayTheme.yellow
        case SessionController.Ok: return OverlayTheme.green
        case SessionController.Problem: return OverlayTheme.red
        default: return OverlayTheme.grey
        }
    }
    function suffix(health) {
        switch (health) {
        case SessionController.Connecting: return ": connecting"
        case SessionController.Ok: return ": working"
        case SessionController.Problem: return ": problem — see the message below"
        default: return ": off"
        }
    }

    Rectangle {
        anchors.verticalCenter: parent.verticalCenter
        width: 6
        height: 6
        radius: 3
        color: dot.color(dot.health)
        opacity: dot.health === SessionController.Off ? 0.5 : 1
    }
    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: dot.label
        color: OverlayTheme.secondary
        font.pixelSize: OverlayMetrics.captionSize
    }
    HoverHandler { id: dotHover }
    Tip { visible: dotHover.hovered; text: dot.help }
}
