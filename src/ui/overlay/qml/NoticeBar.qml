import QtQuick
import Tovrin 1.0
import Tovrin.Overlay 1.0

// The notices under the answer: the session's notice, and the capture warning the user can
// dismiss for good. Each takes no room while hidden. A failure is red, with the button that puts
// it right where there is one; information, the capture warning among it, is orange.
Column {
    id: notices
    required property SessionController session
    required property CaptureStatus capture

    Rectangle {
        id: noticeBar
        objectName: "noticeBar"
        readonly property bool failure: notices.session.noticeKind === SessionController.Failure
        // The button that puts a failure right, where there is one.
        readonly property string actionLabel: {
            switch (notices.session.noticeAction) {
            case SessionController.AskAgain:
            case SessionController.Restart:
                return "Retry"
            case SessionController.SignIn:
                return "Sign In"
            }
            return ""
        }
        visible: notices.session.hasNotice
        width: parent.width
        height: visible ? Math.max(noticeText.implicitHeight, noticeAction.visible ? noticeAction.height : 0) + 16 : 0
        color: failure ? OverlayTheme.failureBackground : OverlayTheme.noticeBackground
        Text {
            id: noticeText
            objectName: "noticeText"
            x: 14
            y: 8
            width: parent.width - 28 - (noticeAction.visible ? noticeAction.width + 10 : 0)
            text: notices.session.notice
            textFormat: Text.PlainText
            Accessible.role: Accessible.AlertMessage
            Accessible.name: (noticeBar.failure ? "Problem: " : "") + text
            color: noticeBar.failure ? OverlayTheme.red : OverlayTheme.orange
            font.pixelSize: OverlayMetrics.bodySize
            wrapMode: Text.Wrap
        }
        Rectangle {
            id: noticeAction
            objectName: "noticeAction"
            visible: noticeBar.actionLabel !== ""
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            width: actionWord.implicitWidth + 16
            height: actionWord.implicitHeight + 8
            radius: 5
            color: Qt.rgba(1, 0.27, 0.23, actionTap.pressed ? 0.45 : actionHover.hovered ? 0.35 : 0.25)
            border.color: Qt.rgba(1, 0.27, 0.23, 0.6)
            Accessible.role: Accessible.Button
            Accessible.name: noticeBar.actionLabel
            Accessible.onPressAction: act()
            function act() {
                if (notices.session.noticeAction === SessionController.SignIn)
                    AppActions.signIn()
                else
                    notices.session.performNoticeAction()
            }
            Text {
                id: actionWord
                objectName: "noticeActionLabel"
                anchors.centerIn: parent
                text: noticeBar.actionLabel
                color: OverlayTheme.primary
                font.pixelSize: OverlayMetrics.bodySize
                font.weight: Font.DemiBold
            }
            HoverHandler { id: actionHover }
            TapHandler { id: actionTap; onTapped: noticeAction.act() }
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
