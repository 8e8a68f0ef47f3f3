import QtQuick
import QtQuick.Controls.Basic
import Tovrin 1.0
import Tovrin.Overlay 1.0

// The overlay's content: header with the listening button, health dots and commands; the last
// transcript lines; the question and its streaming answer; the notices. Reads published state
// only. Dark whatever the desktop's scheme.
Window {
    id: root

    required property SessionController session
    required property AppSettings settings
    required property CaptureStatus capture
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
    color: composited ? "transparent" : theme.opaqueBackground

    QtObject {
        id: theme
        readonly property color primary: Qt.rgba(1, 1, 1, 0.92)
        readonly property color secondary: Qt.rgba(1, 1, 1, 0.55)
        readonly property color translucentBackground: Qt.rgba(0.10, 0.10, 0.12, root.blurBehind ? 0.78 : 0.94)
        readonly property color opaqueBackground: "#1c1c20"
        readonly property color red: "#ff453a"
        readonly property color green: "#32d74b"
        readonly property color yellow: "#ffd60a"
        readonly property color cyan: "#64d2ff"
        readonly property color orange: "#ff9f0a"
        readonly property color grey: "#98989d"
        readonly property color divider: Qt.rgba(1, 1, 1, 0.25)
    }

    palette.window: theme.opaqueBackground
    palette.windowText: theme.primary
    palette.text: theme.primary
    palette.base: theme.opaqueBackground
    palette.highlight: "#3f638b"
    palette.highlightedText: "#ffffff"
    palette.toolTipBase: "#2c2c30"
    palette.toolTipText: theme.primary

    function healthColor(health) {
        switch (health) {
        case SessionController.Connecting: return theme.yellow
        case SessionController.Ok: return theme.green
        case SessionController.Problem: return theme.red
        default: return theme.grey
        }
    }
    function healthSuffix(health) {
        switch (health) {
        case SessionController.Connecting: return ": connecting"
        case SessionController.Ok: return ": working"
        case SessionController.Problem: return ": problem — see the message below"
        default: return ": off"
        }
    }

    component Tip: ToolTip {
        id: tip
        delay: 500
        contentItem: Text {
            text: tip.text
            color: theme.primary
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
        background: Rectangle {
            color: "#2c2c30"
            border.color: Qt.rgba(1, 1, 1, 0.12)
            radius: 5
        }
    }

    component HealthDot: Row {
        id: dot
        property string label
        property int health: SessionController.Off
        readonly property string help: label + root.healthSuffix(health)
        spacing: 4
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 6
            height: 6
            radius: 3
            color: root.healthColor(dot.health)
            opacity: dot.health === SessionController.Off ? 0.5 : 1
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: dot.label
            color: theme.secondary
            font.pixelSize: 11
        }
        HoverHandler { id: dotHover }
        Tip { visible: dotHover.hovered; text: dot.help }
    }

    component IconButton: Item {
        id: button
        property string symbol
        property string help
        signal activated()
        implicitWidth: 20
        implicitHeight: 20
        Rectangle {
            anchors.fill: parent
            radius: 5
            color: Qt.rgba(1, 1, 1, tap.pressed ? 0.16 : hover.hovered ? 0.08 : 0)
        }
        SvgIcon {
            anchors.centerIn: parent
            width: 12
            height: 12
            source: "qrc:/tovrin/overlay/icons/" + button.symbol + ".svg"
            opacity: hover.hovered ? 0.85 : 0.55
        }
        HoverHandler { id: hover }
        TapHandler { id: tap; onTapped: button.activated() }
        Tip { visible: hover.hovered; text: button.help }
    }

    component TranscriptRow: Row {
        id: row
        required property bool isInterviewer
        required property string speaker
        required property string text
        required property bool live
        spacing: 6
        Text {
            id: tag
            width: 30
            text: row.speaker
            color: row.isInterviewer ? theme.cyan : theme.green
            font.pixelSize: 9
            font.bold: true
            // Baselines line up with the first line of the text beside it.
            topPadding: bodyMetrics.ascent - tagMetrics.ascent
            FontMetrics { id: tagMetrics; font: tag.font }
            FontMetrics { id: bodyMetrics; font: body.font }
        }
        Text {
            id: body
            objectName: "rowText"
            width: row.width - tag.width - row.spacing
            text: tail.elideHead(row.text, font, width, 2)
            color: row.live ? theme.secondary : theme.primary
            font.pixelSize: 12
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            maximumLineCount: 2
            textFormat: Text.PlainText
        }
    }

    Rectangle {
        id: surface
        anchors.fill: parent
        radius: root.composited ? 14 : 0
        color: root.composited ? theme.translucentBackground : theme.opaqueBackground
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

            Item {
                id: header
                width: parent.width
                height: headerRow.implicitHeight + 20

                Row {
                    id: headerRow
                    x: 14
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 10

                    Item {
                        id: listenButton
                        objectName: "listenButton"
                        readonly property string help: "Start or stop listening (" + root.shortcuts.toggleListening + ")"
                        implicitWidth: listenLabelRow.implicitWidth
                        implicitHeight: 20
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
                                color: root.session.isRunning ? theme.red : theme.secondary
                            }
                            Text {
                                objectName: "listenLabel"
                                anchors.verticalCenter: parent.verticalCenter
                                text: root.session.isRunning ? "Listening" : "Start"
                                color: theme.primary
                                font.pixelSize: 12
                                font.weight: Font.DemiBold
                            }
                        }
                        HoverHandler { id: listenHover }
                        TapHandler { onTapped: root.session.toggle() }
                        Tip { visible: listenHover.hovered; text: listenButton.help }
                    }

                    HealthDot {
                        objectName: "callDot"
                        anchors.verticalCenter: parent.verticalCenter
                        label: "Call"
                        health: root.session.systemAudio
                    }
                    HealthDot {
                        objectName: "micDot"
                        anchors.verticalCenter: parent.verticalCenter
                        visible: root.settings.useMic
                        label: "Mic"
                        health: root.session.mic
                    }
                }

                Row {
                    id: commands
                    anchors.right: parent.right
                    anchors.rightMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: Math.min(10, Math.max(2, (header.width - headerRow.width - 28 - 6 * 20 - 10) / 5))

                    Item {
                        id: captureIndicator
                        objectName: "captureIndicator"
                        readonly property bool hidden: root.capture.hidden
                        readonly property string help: root.capture.indicatorText
                        width: 20
                        height: 20
                        SvgIcon {
                            anchors.centerIn: parent
                            width: 12
                            height: 12
                            source: "qrc:/tovrin/overlay/icons/" + (captureIndicator.hidden ? "eye.slash" : "eye") + ".svg"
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
                            color: theme.orange
                        }
                        HoverHandler { id: captureHover }
                        Tip { visible: captureHover.hovered; text: captureIndicator.help }
                    }
                    IconButton {
                        objectName: "answerNowButton"
                        symbol: "sparkles"
                        help: "Answer now (" + root.shortcuts.answerNow + ")"
                        onActivated: root.session.answerNow()
                    }
                    IconButton {
                        objectName: "clearButton"
                        symbol: "xmark.circle"
                        help: "Clear (" + root.shortcuts.clear + ")"
                        onActivated: root.session.clear()
                    }
                    IconButton {
                        objectName: "clickThroughButton"
                        symbol: root.settings.clickThrough ? "hand.raised.slash" : "hand.raised"
                        help: "Click-through (" + root.shortcuts.toggleClickThrough + ")"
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
                        help: "Hide (" + root.shortcuts.toggleOverlay + ")"
                        onActivated: AppActions.hideOverlay()
                    }
                }
            }

            Rectangle { width: parent.width; height: 1; color: theme.divider; opacity: 0.4 }

            Column {
                id: strip
                objectName: "transcriptStrip"
                x: 14
                width: parent.width - 28
                topPadding: 8
                bottomPadding: 8
                spacing: 3

                Text {
                    objectName: "transcriptPlaceholder"
                    width: parent.width
                    visible: tail.isEmpty
                    text: root.session.isRunning ? "Listening for the interviewer…"
                                                 : "Press " + root.shortcuts.toggleListening + " to start listening."
                    color: theme.secondary
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
                Repeater {
                    objectName: "transcriptRows"
                    model: TranscriptTail { id: tail; session: root.session }
                    delegate: TranscriptRow {
                        objectName: "transcriptRow"
                        width: strip.width
                    }
                }
            }

            Rectangle { width: parent.width; height: 1; color: theme.divider; opacity: 0.4 }

            Flickable {
                id: answerScroll
                objectName: "answerScroll"
                width: parent.width
                height: stack.height - header.height - strip.height - 2 - notices.height
                contentWidth: width
                contentHeight: answerColumn.height
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                // Set by an answer change; a drag by hand lets go until the next change.
                property bool following: false

                function scrollToEnd() {
                    contentY = Math.max(0, contentHeight - height)
                }
                onContentHeightChanged: if (following) scrollToEnd()
                onHeightChanged: if (following) scrollToEnd()
                onMovementStarted: following = false

                Connections {
                    target: root.session
                    function onAnswerChanged() {
                        answerScroll.following = true
                        answerScroll.scrollToEnd()
                    }
                }

                ScrollBar.vertical: ScrollBar {
                    objectName: "answerScrollBar"
                    policy: ScrollBar.AlwaysOn
                    visible: size < 1
                    contentItem: Rectangle {
                        implicitWidth: 5
                        radius: 2.5
                        color: Qt.rgba(1, 1, 1, 0.3)
                    }
                    background: null
                }

                Column {
                    id: answerColumn
                    width: answerScroll.width
                    padding: 14
                    spacing: 10

                    TextEdit {
                        objectName: "question"
                        width: answerColumn.width - 28
                        visible: root.session.question !== ""
                        text: root.session.question
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        persistentSelection: true
                        wrapMode: TextEdit.Wrap
                        color: theme.secondary
                        selectionColor: palette.highlight
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                    }

                    SvgIcon {
                        id: spinner
                        objectName: "spinner"
                        visible: root.session.answer === "" && root.session.isAnswering
                        width: 16
                        height: 16
                        source: "qrc:/tovrin/overlay/icons/spinner.svg"
                        opacity: 0.7
                        RotationAnimator on rotation {
                            running: spinner.visible
                            from: 0
                            to: 360
                            duration: 900
                            loops: Animation.Infinite
                        }
                    }

                    Item {
                        id: answerBox
                        objectName: "answer"
                        visible: root.session.answer !== ""
                        width: answerColumn.width - 28
                        height: answerEdit.contentHeight
                        readonly property alias blockCount: answerDocument.blockCount

                        // Code boxes behind the text, padded around it.
                        // Counted, not listed: a streamed piece that only grows a box keeps the
                        // count, so the boxes stay and only their geometry follows.
                        Repeater {
                            model: answerDocument.codeBlocks.length
                            delegate: Rectangle {
                                required property int index
                                readonly property rect box: answerDocument.codeBlocks[index] ?? Qt.rect(0, 0, 0, 0)
                                objectName: "codeBox"
                                x: 0
                                y: box.y - 10
                                width: answerBox.width
                                height: box.height + 20
                                radius: 8
                                color: Qt.rgba(0, 0, 0, 0.35)
                            }
                        }

                        TextEdit {
                            id: answerEdit
                            objectName: "answerText"
                            width: parent.width
                            readOnly: true
                            selectByMouse: true
                            persistentSelection: true
                            textFormat: TextEdit.RichText
                            wrapMode: TextEdit.Wrap
                            color: theme.primary
                            selectionColor: palette.highlight
                            selectedTextColor: "#ffffff"
                            font.pixelSize: 15
                            onLinkActivated: link => answerDocument.openLink(link)

                            HoverHandler {
                                cursorShape: answerEdit.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.IBeamCursor
                            }
                            TapHandler {
                                acceptedButtons: Qt.RightButton
                                onTapped: copyMenu.popup()
                            }
                            Menu {
                                id: copyMenu
                                MenuItem {
                                    text: "Copy"
                                    enabled: answerEdit.selectedText !== ""
                                    onTriggered: answerEdit.copy()
                                }
                            }
                        }

                        AnswerDocument {
                            id: answerDocument
                            document: answerEdit.textDocument
                            primary: theme.primary
                            secondary: theme.secondary
                            markdown: root.session.answer
                        }
                    }

                    Text {
                        objectName: "answerPlaceholder"
                        width: answerColumn.width - 28
                        visible: root.session.answer === "" && !root.session.isAnswering && root.session.question === ""
                        text: "Answers appear here as soon as the interviewer asks a question."
                        color: theme.secondary
                        font.pixelSize: 13
                        wrapMode: Text.Wrap
                    }

                    Item { objectName: "end"; width: 1; height: 1 }
                }
            }

            Column {
                id: notices
                width: parent.width

                Rectangle {
                    objectName: "noticeBar"
                    visible: root.session.hasNotice
                    width: parent.width
                    height: visible ? noticeText.implicitHeight + 16 : 0
                    color: Qt.rgba(1, 0.62, 0.04, 0.08)
                    Text {
                        id: noticeText
                        objectName: "noticeText"
                        x: 14
                        y: 8
                        width: parent.width - 28
                        text: root.session.notice
                        textFormat: Text.PlainText
                        color: theme.orange
                        font.pixelSize: 12
                        wrapMode: Text.Wrap
                    }
                }

                Rectangle {
                    objectName: "captureNotice"
                    visible: root.capture.noticeVisible
                    width: parent.width
                    height: visible ? Math.max(captureText.implicitHeight, dismiss.height) + 16 : 0
                    color: Qt.rgba(1, 0.62, 0.04, 0.08)
                    Text {
                        id: captureText
                        objectName: "captureNoticeText"
                        x: 14
                        y: 8
                        width: parent.width - 28 - dismiss.width - 10
                        text: root.capture.noticeText
                        textFormat: Text.PlainText
                        color: theme.orange
                        font.pixelSize: 12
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
                        onActivated: root.capture.dismissNotice()
                    }
                }
            }
        }

        // Edges and corners resize the window.
        Repeater {
            model: [
                { edges: Qt.TopEdge, cursor: Qt.SizeVerCursor },
                { edges: Qt.BottomEdge, cursor: Qt.SizeVerCursor },
                { edges: Qt.LeftEdge, cursor: Qt.SizeHorCursor },
                { edges: Qt.RightEdge, cursor: Qt.SizeHorCursor },
                { edges: Qt.TopEdge | Qt.LeftEdge, cursor: Qt.SizeFDiagCursor },
                { edges: Qt.BottomEdge | Qt.RightEdge, cursor: Qt.SizeFDiagCursor },
                { edges: Qt.TopEdge | Qt.RightEdge, cursor: Qt.SizeBDiagCursor },
                { edges: Qt.BottomEdge | Qt.LeftEdge, cursor: Qt.SizeBDiagCursor }
            ]
            delegate: MouseArea {
                required property var modelData
                readonly property int grip: 5
                readonly property int corner: 12
                readonly property bool atTop: modelData.edges & Qt.TopEdge
                readonly property bool atBottom: modelData.edges & Qt.BottomEdge
                readonly property bool atLeft: modelData.edges & Qt.LeftEdge
                readonly property bool atRight: modelData.edges & Qt.RightEdge
                readonly property bool isCorner: (atTop || atBottom) && (atLeft || atRight)
                x: atRight ? surface.width - (isCorner ? corner : grip) : (atLeft ? 0 : corner)
                y: atBottom ? surface.height - (isCorner ? corner : grip) : (atTop ? 0 : corner)
                width: isCorner ? corner : (atLeft || atRight ? grip : surface.width - 2 * corner)
                height: isCorner ? corner : (atTop || atBottom ? grip : surface.height - 2 * corner)
                cursorShape: modelData.cursor
                onPressed: root.startSystemResize(modelData.edges)
            }
        }
    }
}
