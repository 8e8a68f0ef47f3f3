import QtQuick
import Tovrin.Overlay 1.0

// A small icon button of the overlay, with its tool tip.
Item {
    id: button
    property string symbol
    property string help
    signal activated()
    implicitWidth: 20
    implicitHeight: 20
    Accessible.role: Accessible.Button
    Accessible.name: help
    Accessible.onPressAction: button.activated()
    Rectangle {
        anchors.fill: parent
        radius: 5
        color: Qt.rgba(1, 1, 1, tap.pressed ? 0.16 : hover.hovered ? 0.08 : 0)
    }
    SvgIcon {
        anchors.centerIn: parent
        width: 12
        height: 12
        source: OverlayTheme.icon(button.symbol)
        opacity: hover.hovered ? 0.85 : 0.55
    }
    HoverHandler { id: hover }
    TapHandler { id: tap; onTapped: button.activated() }
    Tip { visible: hover.hovered; text: button.help }
}
