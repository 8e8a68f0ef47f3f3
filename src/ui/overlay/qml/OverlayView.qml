import QtQuick
import Tovrin 1.0
import Tovrin.Overlay 1.0

// The overlay's window: the header (OverlayHeader), the last transcript lines (TranscriptStrip),
// the way through earlier answers (HistoryBar), the question and its streaming answer
// (AnswerPane) and the notices (NoticeBar) on one dark
// surface that drags the window and resizes it at its edges. Reads published state only.
Window {
    id: root

    required property SessionController session
    required property AppSettings settings
    required property CaptureStatus capture
    // Which of the session's answers shows.
    required property AnswerHistory history
    // Labels of the global shortcuts, from the one table in the code.
    required property var shortcuts
    // With a compositor the window is translucent with rounded corners; without, square and opaque.
    property bool composited: false
    // The compositor blurs what is behind the window (KWin); without blur the background stays
    // nearly opaque, so text behind it cannot show through.
    property bool blurBehind: false

    title: "Tovrin Overlay"
    width: 440
    height: 520
    minimumWidth: 320
    minimumHeight: 260
    color: composited ? "transparent" : OverlayTheme.opaqueBackground

    palette.window: OverlayTheme.opaqueBackground
    palette.windowText: OverlayTheme.primary
    palette.text: OverlayTheme.primary
    palette.base: OverlayTheme.opaqueBackground
    palette.highlight: "#3f638b"
    palette.highlightedText: "#ffffff"
    palette.toolTipBase: OverlayTheme.raisedBackground
    palette.toolTipText: OverlayTheme.primary

    // The user's text size for the transcript, question and answer.
    Binding {
        target: OverlayMetrics
        property: "textSize"
        value: root.settings.textSize
    }

    Rectangle {
        id: surface
        anchors.fill: parent
        radius: root.composited ? 14 : 0
        color: root.composited ? OverlayTheme.translucentBackground(root.blurBehind) : OverlayTheme.opaqueBackground
        border.color: root.composited ? Qt.rgba(1, 1, 1, 0.10) : "transparent"
        border.width: 1
        clip: true

        // Dragging the background moves the window.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.LeftButton
            onPressed: root.startSystemMove()
        }

        Column {
            id: stack
            anchors.fill: parent
            spacing: 0

            OverlayHeader {
                id: header
                width: parent.width
                session: root.session
                settings: root.settings
                capture: root.capture
                shortcuts: root.shortcuts
            }
            Divider {}
            TranscriptStrip {
                id: strip
                x: 14
                width: parent.width - 28
                session: root.session
                shortcuts: root.shortcuts
            }
            Divider {}
            HistoryBar {
                id: historyBar
                width: parent.width
                history: root.history
                shortcuts: root.shortcuts
            }
            AnswerPane {
                width: parent.width
                height: stack.height - header.height - strip.height - 2 - historyBar.height - notices.height
                session: root.session
                history: root.history
            }
            NoticeBar {
                id: notices
                width: parent.width
                session: root.session
                capture: root.capture
            }
        }

        ResizeGrips {
            anchors.fill: parent
            window: root
        }
    }
}
