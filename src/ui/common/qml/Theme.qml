import QtQuick

// The app windows' fonts and colours, derived from the desktop's palette and font so both light
// and dark schemes work. Only the named accents are fixed, each in a shade that reads on the scheme.
QtObject {
    id: theme
    // The window's palette (the desktop's, through the style).
    required property var palette

    readonly property real basePointSize: Qt.application.font.pointSize > 0 ? Qt.application.font.pointSize : 10
    readonly property font largeTitle: Qt.font({ pointSize: 22, bold: true })
    readonly property font headline: Qt.font({ pointSize: basePointSize + 1, bold: true })
    readonly property font callout: Qt.font({ pointSize: Math.max(8, basePointSize - 0.5) })
    readonly property font caption: Qt.font({ pointSize: Math.max(7, basePointSize - 1.5) })

    readonly property color secondary: secondaryAt(0.62)
    readonly property bool isDark: palette.window.hslLightness < 0.5
    // Named accents: red for errors and the destructive button, green for a granted permission.
    readonly property color errorColor: isDark ? "#ff6b61" : "#d7372f"
    readonly property color grantedColor: isDark ? "#51cf66" : "#2f9e44"

    function secondaryAt(alpha) {
        const c = palette.windowText
        return Qt.rgba(c.r, c.g, c.b, alpha)
    }
}
