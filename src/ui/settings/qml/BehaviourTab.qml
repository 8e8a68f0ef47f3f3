import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovrin 1.0
import Tovrin.Settings 1.0

// "Behaviour": when to answer, the microphone, the overlay's look and input, the interview's and
// the answers' languages, a test question that runs the whole answer path without a call, and
// saving the interview notes.
// The tab lives as long as the window, so the test question survives closing it.
ColumnLayout {
    id: tab
    required property SessionController session
    required property AppSettings settings
    // A compositor blends translucent windows; without one opacity does nothing.
    property bool composited: true
    property Theme theme
    required property LanguageChoices languages
    property string testQuestion: "How would you design a page for users to connect their bank account safely?"
    // One column for every row's label, as wide as the widest, so the controls line up.
    readonly property real labelWidth: Math.ceil(labelMetrics.width) + 2
    TextMetrics { id: labelMetrics; text: "Interview language" }
    spacing: 8

    Switch {
        objectName: "autoAnswer"
        text: "Answer automatically when a question is asked"
        Accessible.name: text
        checked: tab.settings.autoAnswer
        onToggled: tab.settings.autoAnswer = checked
    }
    Switch {
        objectName: "useMic"
        text: "Use my microphone for context"
        Accessible.name: text
        checked: tab.settings.useMic
        onToggled: tab.settings.useMic = checked
    }
    // The devices Tovrin listens to, listed from the sound server while the tab is shown.
    SoundDevices {
        id: devices
        active: tab.visible
    }
    GridLayout {
        columns: 2
        columnSpacing: 8
        rowSpacing: 8
        Label { text: "Call audio from"; Layout.preferredWidth: tab.labelWidth }
        ChoiceBox {
            objectName: "callAudioDevice"
            Layout.fillWidth: true
            Accessible.name: "Call audio from"
            // `outputOptions` re-runs this when devices come and go. A new model resets the
            // box's index, so the choice is shown again once the model has settled.
            model: devices.outputOptions, devices.outputsFor(tab.settings.callAudioDevice)
            textRole: "label"
            valueRole: "name"
            function showChoice() { currentIndex = Math.max(indexOfValue(tab.settings.callAudioDevice), 0) }
            onModelChanged: Qt.callLater(showChoice)
            Component.onCompleted: showChoice()
            onActivated: tab.settings.callAudioDevice = currentValue
        }
        Label { text: "Microphone"; Layout.preferredWidth: tab.labelWidth }
        ChoiceBox {
            objectName: "microphoneDevice"
            Layout.fillWidth: true
            Accessible.name: "Microphone"
            enabled: tab.settings.useMic
            model: devices.inputOptions, devices.inputsFor(tab.settings.microphoneDevice)
            textRole: "label"
            valueRole: "name"
            function showChoice() { currentIndex = Math.max(indexOfValue(tab.settings.microphoneDevice), 0) }
            onModelChanged: Qt.callLater(showChoice)
            Component.onCompleted: showChoice()
            onActivated: tab.settings.microphoneDevice = currentValue
        }
    }
    RowLayout {
        spacing: 8
        Label { text: "Overlay opacity"; Layout.preferredWidth: tab.labelWidth }
        Slider {
            id: opacitySlider
            objectName: "overlayOpacity"
            Layout.fillWidth: true
            Accessible.name: "Overlay opacity"
            from: 0.4
            to: 1.0
            stepSize: 0 // continuous
            value: tab.settings.overlayOpacity
            // Live while dragging: every move is written and re-applied to the overlay.
            onMoved: {
                tab.settings.overlayOpacity = value
                AppActions.applyOverlaySettings()
            }
        }
        Label {
            objectName: "overlayOpacityValue"
            text: Math.round(opacitySlider.value * 100) + " %"
            Layout.minimumWidth: opacityWidth.width
            horizontalAlignment: Text.AlignRight
            TextMetrics { id: opacityWidth; text: "100 %" }
        }
    }
    Label {
        objectName: "opacityNeedsCompositor"
        visible: !tab.composited
        text: "Transparency needs a compositing desktop; without one the overlay stays opaque."
        color: tab.theme ? tab.theme.secondary : palette.windowText
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    RowLayout {
        spacing: 8
        Label { text: "Text size"; Layout.preferredWidth: tab.labelWidth }
        ChoiceBox {
            objectName: "textSize"
            Accessible.name: "Text size"
            model: [
                { label: "Small", value: "small" },
                { label: "Default", value: "default" },
                { label: "Large", value: "large" },
                { label: "Larger", value: "larger" }
            ]
            textRole: "label"
            valueRole: "value"
            id: textSizeBox
            // Shown again whenever the setting changes, wherever it was written.
            function showChoice() {
                const index = indexOfValue(tab.settings.textSize)
                currentIndex = index < 0 ? 1 : index // unknown: Default
            }
            Component.onCompleted: showChoice()
            onActivated: tab.settings.textSize = currentValue
            Connections {
                target: tab.settings
                function onTextSizeChanged() { textSizeBox.showChoice() }
            }
        }
    }
    Switch {
        objectName: "clickThrough"
        text: "Click-through (clicks pass through the overlay)"
        Accessible.name: text
        checked: tab.settings.clickThrough
        onToggled: {
            tab.settings.clickThrough = checked
            AppActions.applyOverlaySettings()
        }
    }

    GridLayout {
        Layout.topMargin: 4
        columns: 2
        columnSpacing: 8
        rowSpacing: 8
        Label { text: "Interview language"; Layout.row: 0; Layout.column: 0; Layout.preferredWidth: tab.labelWidth }
        ChoiceBox {
            Layout.row: 0
            Layout.column: 1
            objectName: "interviewLanguage"
            Layout.fillWidth: true
            Accessible.name: "Interview language"
            model: tab.languages.interviewOptions
            textRole: "name"
            valueRole: "code"
            // A stored language the list cannot offer shows as English, which is what is heard;
            // the line below says so. `count` re-runs this when the list changes.
            currentIndex: count, Math.max(indexOfValue(tab.settings.interviewLanguage), indexOfValue("en"))
            onActivated: tab.settings.interviewLanguage = currentValue
        }
        Label {
            objectName: "interviewLanguageNotice"
            Layout.row: 1
            Layout.column: 1
            Layout.fillWidth: true
            visible: text !== ""
            text: tab.languages.interviewOptions, tab.languages.unavailableNotice(tab.settings.interviewLanguage)
            wrapMode: Text.Wrap
            font.pointSize: Qt.application.font.pointSize - 1
            opacity: 0.75
        }
        Label { text: "Answer in"; Layout.row: 2; Layout.column: 0; Layout.preferredWidth: tab.labelWidth }
        ChoiceBox {
            Layout.row: 2
            Layout.column: 1
            objectName: "answerLanguage"
            Layout.fillWidth: true
            Accessible.name: "Answer in"
            model: tab.languages.answerOptions
            textRole: "name"
            valueRole: "code"
            // An unknown stored code answers in the interview's language, the first entry.
            currentIndex: count, Math.max(indexOfValue(tab.settings.answerLanguage), 0)
            onActivated: tab.settings.answerLanguage = currentValue
        }
    }

    SectionTitle { text: "Try it without a call"; Layout.topMargin: 16 }
    RowLayout {
        spacing: 8
        Label { text: "Question"; Layout.preferredWidth: tab.labelWidth }
        EditableTextField {
            objectName: "testQuestion"
            Layout.fillWidth: true
            Accessible.name: "Question"
            text: tab.testQuestion
            onTextEdited: tab.testQuestion = text
            onAccepted: askButton.clicked()
            Component.onCompleted: cursorPosition = 0 // show the question's start
        }
    }
    PrimaryButton {
        id: askButton
        objectName: "ask"
        text: "Ask"
        // The question goes as it stands, untrimmed; an empty one too.
        onClicked: {
            AppActions.showOverlay()
            tab.session.ask(tab.testQuestion)
        }
    }

    SectionTitle { text: "Interview notes"; Layout.topMargin: 14 }
    RowLayout {
        spacing: 10
        Label {
            text: "Every question and answer since Tovrin started, with the transcript, as one Markdown file."
            color: tab.theme ? tab.theme.secondary : palette.windowText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Button {
            objectName: "saveInterviewNotes"
            text: "Save Interview Notes…"
            Accessible.name: "Save Interview Notes"
            onClicked: AppActions.saveInterviewNotes()
        }
    }
    Item { Layout.fillHeight: true }
}
