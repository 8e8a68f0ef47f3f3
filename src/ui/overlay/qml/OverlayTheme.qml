pragma Singleton
import QtQuick

// The overlay's colours, dark whatever the desktop's scheme, and its icons.
QtObject {
    readonly property color primary: Qt.rgba(1, 1, 1, 0.92)
    readonly property color secondary: Qt.rgba(1, 1, 1, 0.55)
    readonly property color opaqueBackground: "#1c1c20"
    readonly property color raisedBackground: "#2c2c30"
    readonly property color red: "#ff453a"
    readonly property color green: "#32d74b"
    readonly property color yellow: "#ffd60a"
    readonly property color cyan: "#64d2ff"
    readonly property color orange: "#ff9f0a"
    readonly property color grey: "#98989d"
    readonly property color divider: Qt.rgba(1, 1, 1, 0.25)
    readonly property color noticeBackground: Qt.rgba(1, 0.62, 0.04, 0.08)
    readonly property color failureBackground: Qt.rgba(1, 0.27, 0.23, 0.12)

    // The background: over a blurred backdrop a little more see-through than over a sharp one,
    // so text behind the window cannot show through.
    function translucentBackground(blurBehind) {
        return Qt.rgba(0.10, 0.10, 0.12, blurBehind ? 0.78 : 0.94)
    }
    function icon(name) {
        return Qt.resolvedUrl("icons/" + name + ".svg")
    }
}
