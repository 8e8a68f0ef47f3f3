import QtQuick
import QtQuick.Controls.Basic
import Tovrin 1.0
import Tovrin.Overlay 1.0

// The question and its streaming answer, scrolled to follow the answer as it grows.
Flickable {
    id: answerScroll
    objectName: "answerScroll"
    required property SessionController session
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
        target: answerScroll.session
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
            visible: answerScroll.session.question !== ""
            text: answerScroll.session.question
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            persistentSelection: true
            wrapMode: TextEdit.Wrap
            color: OverlayTheme.secondary
            selectionColor: palette.highlight
            font.pixelSize: OverlayMetrics.questionSize
            font.weight: Font.DemiBold
        }

        SvgIcon {
            id: spinner
            objectName: "spinner"
            visible: answerScroll.session.answer === "" && answerScroll.session.isAnswering
            width: 16
            height: 16
            source: OverlayTheme.icon("spinner")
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
            visible: answerScroll.session.answer !== ""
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
                    y: box.y - OverlayMetrics.codePadding
                    width: answerBox.width
                    height: box.height + 2 * OverlayMetrics.codePadding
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
                color: OverlayTheme.primary
                selectionColor: palette.highlight
                selectedTextColor: "#ffffff"
                font.pixelSize: OverlayMetrics.answerSize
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
                primary: OverlayTheme.primary
                secondary: OverlayTheme.secondary
                markdown: answerScroll.session.answer
            }
        }

        Text {
            objectName: "answerPlaceholder"
            width: answerColumn.width - 28
            visible: answerScroll.session.answer === "" && !answerScroll.session.isAnswering
                     && answerScroll.session.question === ""
            text: "Answers appear here as soon as the interviewer asks a question."
            color: OverlayTheme.secondary
            font.pixelSize: OverlayMetrics.questionSize
            wrapMode: Text.Wrap
        }

        Item { objectName: "end"; width: 1; height: 1 }
    }
}
