import QtQuick
import QtQuick.Controls

// A drop-down list of options. The style's own arrow is a tinted image whose texture Qt 6.4 never
// frees when the window goes; a text arrow in the label's colour looks the same and frees cleanly.
ComboBox {
    id: box
    indicator: Text {
        x: box.mirrored ? box.leftPadding : box.width - width - box.rightPadding
        y: box.topPadding + (box.availableHeight - height) / 2
        text: "\u25BE"
        color: box.palette.buttonText
        font.pixelSize: 12
    }
}
