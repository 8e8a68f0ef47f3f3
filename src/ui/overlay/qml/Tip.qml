import QtQuick
import QtQuick.Controls.Basic
import Tovrin.Overlay 1.0

// The overlay's tool tip: shown after a short rest of the pointer.
ToolTip {
    id: tip
    delay: 500
    contentItem: Text {
        text: tip.text
        color: OverlayTheme.primary
        font.pixelSize: OverlayMetrics.bodySize
        wrapMode: Text.Wrap
    }
    background: Rectangle {
        color: OverlayTheme.raisedBackground
        border.color: Qt.rgba(1, 1, 1, 0.12)
        radius: 5
    }
}
