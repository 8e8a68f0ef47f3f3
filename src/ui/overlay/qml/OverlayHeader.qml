import QtQuick
import Tovrin 1.0
import Tovrin.Overlay 1.0

// The header: the listening button and the health dots on the left, capture state and commands
// on the right.
Item {
    id: header
    required property SessionController session
    required property AppSettings settings
    required property CaptureStatus capture
    // Labels of the global shortcuts.
    required property var shortcuts
    implicitHeight: headerRow.implicitHeight + 20

    Row {
        id: headerRow
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10

        Item {
            id: listenButton
            objectName: "listenButton"
            readonly property string help: "Start or stop listening (" + header.shortcuts.toggleListening + ")"
            implicitWidth: listenLabelRow.implicitWidth
            implicitHeight: 20
            Accessible.role: Accessible.Button
            Accessible.name: (header.session.isRunning ? "Listening" : "Not listening") + ". " + help
            Accessible.onPressAction: header.session.toggle()
            Row {
                id: listenLabelRow
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                Rectangle {
                    objectName: "listenDot"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 8
                    height: 8
                    radius: 4
                    color: header.session.isRunning ? OverlayTheme.red : OverlayTheme.secondary
                }
                Text {
                    objectName: "listenLabel"
                    anchors.verticalCenter: parent.verticalCenter
                    text: header.session.isRunning ? "Listening" : "Not listening"
                    color: OverlayTheme.primary
                    font.pixelSize: OverlayMetrics.bodySize
                    font.weight: Font.DemiBold
                }
            }
            HoverHandler { id: listenHover }
            TapHandler { onTapped: header.session.toggle() }
            Tip { visible: listenHover.hovered; text: listenButton.help }
        }

        HealthDot {
            objectName: "callDot"
            anchors.verticalCenter: parent.verticalCenter
            label: "Call"
            health: header.session.systemAudio
            note: header.session.speechSource
        }
        HealthDot {
            objectName: "micDot"
            anchors.verticalCenter: parent.verticalCenter
            visible: header.settings.useMic
            label: "Mic"
            health: header.session.mic
        }
    }

    Row {
        id: commands
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        spacing: Math.min(10, Math.max(2, (header.width - headerRow.width - 28 - 5 * 20 - answerNow.width - 10) / 5))

        Item {
            id: captureIndicator
            objectName: "captureIndicator"
            readonly property bool hidden: header.capture.hidden
            readonly property string help: header.capture.indicatorText
            width: 20
            height: 20
            Accessible.role: Accessible.StaticText // an Indicator has no AT-SPI role: read as text
            Accessible.name: help
            SvgIcon {
                anchors.centerIn: parent
                width: 12
                height: 12
                source: OverlayTheme.icon(captureIndicator.hidden ? "eye.slash" : "eye")
                opacity: 0.55
            }
            Rectangle {
                visible: !captureIndicator.hidden
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 2
                width: 5
                height: 5
                radius: 2.5
                color: OverlayTheme.orange
            }
            HoverHandler { id: captureHover }
            Tip { visible: captureHover.hovered; text: captureIndicator.help }
        }
        IconButton {
            id: answerNow
            objectName: "answerNowButton"
            symbol: "sparkles"
            // A first-time user reads the word where there is room for it.
            label: header.width > 480 ? "Answer" : ""
            help: "Answer now (" + header.shortcuts.answerNow + ")"
            onActivated: header.session.answerNow()
        }
        IconButton {
            objectName: "clearButton"
            symbol: "xmark.circle"
            help: "Clear (" + header.shortcuts.clear + ")"
            onActivated: header.session.clear()
        }
        IconButton {
            objectName: "clickThroughButton"
            symbol: header.settings.clickThrough ? "hand.raised.slash" : "hand.raised"
            help: "Click-through (" + header.shortcuts.toggleClickThrough + ")"
            onActivated: AppActions.toggleClickThrough()
        }
        IconButton {
            objectName: "settingsButton"
            symbol: "gearshape"
            help: "Settings"
            onActivated: AppActions.showSettings()
        }
        IconButton {
            objectName: "hideButton"
            symbol: "minus"
            help: "Hide (" + header.shortcuts.toggleOverlay + ")"
            onActivated: AppActions.hideOverlay()
        }
    }
}
