import QtQuick
import Tovrin.Overlay 1.0

// A small icon button of the overlay, with its tool tip, and its word beside the icon when given.
Item {
    id: button
    property string symbol
    property string help
    property string label
    // Nothing to do here now (the end of the history): dimmed, and a tap does nothing. Not
    // `enabled`: a disabled item lets the press through to the background, which moves the window.
    property bool available: true
    signal activated()
    implicitWidth: label === "" ? 20 : 20 + word.implicitWidth + 4
    implicitHeight: 20
    Accessible.role: Accessible.Button
    Accessible.name: help
    Accessible.onPressAction: if (button.available) button.activated()
    Rectangle {
        anchors.fill: parent
        radius: 5
        color: Qt.rgba(1, 1, 1, tap.pressed ? 0.16 : hover.hovered ? 0.08 : 0)
    }
    SvgIcon {
        x: 4
        anchors.verticalCenter: parent.verticalCenter
        width: 12
        height: 12
        source: OverlayTheme.icon(button.symbol)
        opacity: !button.available ? 0.22 : hover.hovered ? 0.85 : 0.55
    }
    Text {
        id: word
        objectName: "label"
        visible: button.label !== ""
        x: 20
        anchors.verticalCenter: parent.verticalCenter
        text: button.label
        color: OverlayTheme.primary
        opacity: hover.hovered ? 0.9 : 0.7
        font.pixelSize: OverlayMetrics.captionSize
    }
    HoverHandler { id: hover }
    TapHandler { id: tap; onTapped: if (button.available) button.activated() }
    Tip { visible: hover.hovered; text: button.help }
}
