import QtQuick
import QtQuick.Controls.Basic
import Tovrin 1.0
import Tovrin.Overlay 1.0

// The question and its streaming answer, or an earlier one of the history. The view follows the
// answer as it grows while it is scrolled to the end; scrolled up by the user it stays where they
// read, and "Jump to latest" brings it back (as does scrolling to the end, or a new question). An
// earlier answer shows from its beginning.
Flickable {
    id: answerScroll
    objectName: "answerScroll"
    required property SessionController session
    // What shows: the session's answer area, or an earlier entry.
    required property AnswerHistory history
    contentWidth: width
    contentHeight: answerColumn.height
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    property bool following: true
    // When the request went out, for the time to the first words.
    property double askedAt: 0
    property string firstWordsAfter: ""
    readonly property bool atEnd: contentY >= contentHeight - height - 2

    function scrollToEnd() {
        contentY = Math.max(0, contentHeight - height)
    }
    function jumpToLatest() {
        following = true
        scrollToEnd()
    }
    onContentHeightChanged: if (following) scrollToEnd()
    onHeightChanged: if (following) scrollToEnd()
    // Moved by the user (dragging, the wheel, the scroll bar): following stops, and resumes when
    // they leave it at the end.
    onMovementStarted: following = false
    onMovementEnded: following = atEnd

    Connections {
        target: answerScroll.session
        function onQuestionChanged() {
            answerScroll.jumpToLatest()
        }
        function onAnswerChanged() {
            if (answerScroll.following)
                answerScroll.scrollToEnd()
            if (answerScroll.session.answer === "") {
                answerScroll.firstWordsAfter = ""
            } else if (answerScroll.firstWordsAfter === "" && answerScroll.askedAt > 0) {
                answerScroll.firstWordsAfter = ((Date.now() - answerScroll.askedAt) / 1000).toFixed(1) + " s"
                answerScroll.askedAt = 0
            }
        }
        function onIsAnsweringChanged() {
            if (answerScroll.session.isAnswering && answerScroll.session.answer === "") {
                answerScroll.askedAt = Date.now()
                answerScroll.firstWordsAfter = ""
            }
        }
    }

    Connections {
        target: answerScroll.history
        function onPositionChanged() {
            if (answerScroll.history.atLatest) {
                answerScroll.jumpToLatest()
            } else {
                answerScroll.following = false
                answerScroll.contentY = 0
            }
        }
    }

    ScrollBar.vertical: ScrollBar {
        objectName: "answerScrollBar"
        onPressedChanged: answerScroll.following = !pressed && answerScroll.atEnd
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

        Row {
            width: answerColumn.width - 28
            spacing: 6
            visible: answerScroll.history.question !== ""

        TextEdit {
            id: questionText
            objectName: "question"
            width: parent.width - copyQuestion.width - parent.spacing
            visible: answerScroll.history.question !== ""
            text: answerScroll.history.question
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            persistentSelection: true
            wrapMode: TextEdit.Wrap
            color: OverlayTheme.secondary
            selectionColor: palette.highlight
            font.pixelSize: OverlayMetrics.questionSize
            font.weight: Font.DemiBold
            Accessible.role: Accessible.StaticText
            Accessible.name: "Question: " + text
        }
        IconButton {
            id: copyQuestion
            objectName: "copyQuestion"
            symbol: "copy"
            help: "Copy the question"
            onActivated: Clipboard.setText(answerScroll.history.question)
        }
        }

        Row {
            objectName: "answering"
            visible: answerScroll.history.answer === "" && answerScroll.history.answering
            spacing: 6
            SvgIcon {
                id: spinner
                objectName: "spinner"
                anchors.verticalCenter: parent.verticalCenter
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
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "answering…"
                color: OverlayTheme.secondary
                font.pixelSize: OverlayMetrics.captionSize
                Accessible.role: Accessible.StaticText
                Accessible.name: "Answering"
            }
        }

        // The answer's header: how long the first words took, and copying the whole answer.
        Item {
            objectName: "answerHeader"
            visible: answerScroll.history.answer !== ""
            width: answerColumn.width - 28
            height: copyAnswer.height
            Text {
                objectName: "firstWordsAfter"
                anchors.verticalCenter: parent.verticalCenter
                // Only the answer just asked for was timed.
                text: answerScroll.history.atLatest ? answerScroll.firstWordsAfter : ""
                color: OverlayTheme.secondary
                font.pixelSize: OverlayMetrics.captionSize
                Accessible.role: Accessible.StaticText
                Accessible.name: text === "" ? "" : "First words after " + text
            }
            IconButton {
                id: copyAnswer
                objectName: "copyAnswer"
                anchors.right: parent.right
                symbol: "copy"
                help: "Copy the answer"
                onActivated: Clipboard.setText(answerDocument.plainText())
            }
        }

        Item {
            id: answerBox
            objectName: "answer"
            visible: answerScroll.history.answer !== ""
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
                Accessible.role: Accessible.StaticText
                // A reader reads the text itself through the text interface; the markdown it came
                // from is not repeated as a description, or every marker would be read aloud.
                Accessible.name: "Answer"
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
                markdown: answerScroll.history.answer
                streaming: answerScroll.history.answering
                textScale: OverlayMetrics.textScale
            }
        }

        // A failure ended the answer early: its text stays, marked as not the whole answer.
        Text {
            objectName: "answerIncomplete"
            width: answerColumn.width - 28
            visible: answerScroll.history.answer !== ""
                     && (answerScroll.history.atLatest ? answerScroll.session.answerIncomplete
                                                       : answerScroll.history.incomplete)
            text: "⋯ Cut off here: the answer is incomplete."
            color: OverlayTheme.orange
            font.pixelSize: OverlayMetrics.captionSize
            font.italic: true
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: "The answer is incomplete: it was cut off."
        }

        Text {
            objectName: "answerPlaceholder"
            width: answerColumn.width - 28
            visible: answerScroll.history.answer === "" && !answerScroll.history.answering
                     && answerScroll.history.question === ""
            text: "Answers appear here as soon as the interviewer asks a question."
            color: OverlayTheme.secondary
            font.pixelSize: OverlayMetrics.questionSize
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Item { objectName: "end"; width: 1; height: 1 }
    }

    // Over the view's bottom edge, not in its content.
    Rectangle {
        objectName: "jumpToLatest"
        parent: answerScroll
        visible: !answerScroll.following && !answerScroll.atEnd
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 8
        width: jumpLabel.implicitWidth + 20
        height: jumpLabel.implicitHeight + 10
        radius: height / 2
        color: OverlayTheme.raisedBackground
        border.color: Qt.rgba(1, 1, 1, 0.18)
        Accessible.role: Accessible.Button
        Accessible.name: "Jump to latest"
        Accessible.onPressAction: answerScroll.jumpToLatest()
        Text {
            id: jumpLabel
            anchors.centerIn: parent
            text: "Jump to latest ↓"
            color: OverlayTheme.primary
            font.pixelSize: OverlayMetrics.captionSize
        }
        TapHandler { onTapped: answerScroll.jumpToLatest() }
    }
}
