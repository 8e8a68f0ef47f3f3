import QtQuick
import Tovrin.Overlay 1.0

// Back and forth through the session's answers: earlier, "2 of 5", later, newest; while an
// earlier one shows, when it was asked. Shown once there is more than one to look at.
Item {
    id: bar
    objectName: "historyBar"
    required property AnswerHistory history
    // Labels of the global shortcuts.
    required property var shortcuts
    visible: history.count > 1
    implicitHeight: visible ? row.implicitHeight + 8 : 0

    Row {
        id: row
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        IconButton {
            objectName: "historyBack"
            symbol: "chevron.left"
            help: "Earlier answer (" + bar.shortcuts.previousAnswer + ")"
            available: bar.history.canGoBack
            onActivated: bar.history.back()
        }
        Text {
            objectName: "historyPosition"
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(implicitWidth, 44)
            horizontalAlignment: Text.AlignHCenter
            text: bar.history.position + " of " + bar.history.count
            color: OverlayTheme.secondary
            font.pixelSize: OverlayMetrics.captionSize
            Accessible.role: Accessible.StaticText
            Accessible.name: "Answer " + text
        }
        IconButton {
            objectName: "historyForward"
            symbol: "chevron.right"
            help: "Later answer (" + bar.shortcuts.nextAnswer + ")"
            available: bar.history.canGoForward
            onActivated: bar.history.forward()
        }
        IconButton {
            objectName: "historyLatest"
            symbol: "chevron.right.2"
            help: "Newest answer"
            available: bar.history.canGoForward
            onActivated: bar.history.latest()
        }
    }

    Text {
        objectName: "historyAsked"
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        visible: !bar.history.atLatest
        text: "Asked at " + bar.history.askedAt + (bar.history.incomplete ? " · cut off" : "")
        color: OverlayTheme.secondary
        font.pixelSize: OverlayMetrics.captionSize
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
