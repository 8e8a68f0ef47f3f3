import QtQuick
import Tovrin 1.0
import Tovrin.Overlay 1.0

// The notices under the answer: the session's notice, and the capture warning the user can
// dismiss for good. Each takes no room while hidden.
Column {
    id: notices
    required property SessionController session
    required property CaptureStatus capture

    Rectangle {
        objectName: "noticeBar"
        visible: notices.session.hasNotice
        width: parent.width
        height: visible ? noticeText.implicitHeight + 16 : 0
        color: OverlayTheme.noticeBackground
        Text {
            id: noticeText
            objectName: "noticeText"
            x: 14
            y: 8
            width: parent.width - 28
            text: notices.session.notice
            textFormat: Text.PlainText
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
            color: OverlayTheme.orange
            font.pixelSize: OverlayMetrics.bodySize
            wrapMode: Text.Wrap
        }
    }

    Rectangle {
        objectName: "captureNotice"
        visible: notices.capture.noticeVisible
        width: parent.width
        height: visible ? Math.max(captureText.implicitHeight, dismiss.height) + 16 : 0
        color: OverlayTheme.noticeBackground
        Text {
            id: captureText
            objectName: "captureNoticeText"
            x: 14
            y: 8
            width: parent.width - 28 - dismiss.width - 10
            text: notices.capture.noticeText
            textFormat: Text.PlainText
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
            color: OverlayTheme.orange
            font.pixelSize: OverlayMetrics.bodySize
            wrapMode: Text.Wrap
        }
        IconButton {
            id: dismiss
            objectName: "captureNoticeDismiss"
            anchors.right: parent.right
            anchors.rightMargin: 10
            y: 6
            symbol: "xmark.circle"
            help: "Don't show again"
            onActivated: notices.capture.dismissNotice()
        }
    }
}
