import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovrin 1.0
import Tovrin.Settings 1.0
import "qrc:/tovrin/common/qml"

// "Tovrin Settings": the user's material for answers, behaviour and overlay settings, a test
// question, and the account. Every control writes to the settings as it changes; there is no
// save step. The window is made once and reused, so the test question and the last account
// survive closing it.
ApplicationWindow {
    id: root
    required property SessionController session
    required property AppSettings settings
    required property BackendClient backend
    required property Updater updater
    required property string appVersion

    property string testQuestion: "How would you design a page for users to connect their bank account safely?"

    Theme {
        id: theme
        palette: root.palette
    }

    title: "Tovrin Settings"
    width: 520
    height: 560
    minimumWidth: 520
    maximumWidth: 520
    minimumHeight: 560
    maximumHeight: 560

    WindowShortcuts {}

    ResumeLoader {
        id: resumeLoader
        onLoaded: (text) => root.settings.resume = text
    }
    AccountLoader {
        id: account
        backend: root.backend
    }

    // The account is loaded afresh each time its tab is shown.
    function showTab(index) {
        if (index === 2 && root.visible)
            account.load()
    }
    onVisibleChanged: showTab(tabs.currentIndex)

    header: TabBar {
        id: tabs
        objectName: "tabs"
        onCurrentIndexChanged: root.showTab(currentIndex)
        TabButton {
            objectName: "youTab"
            text: "You"
            icon.name: "user-info"
            Accessible.name: "You"
        }
        TabButton {
            objectName: "behaviourTab"
            text: "Behaviour"
            icon.name: "preferences-system"
            Accessible.name: "Behaviour"
        }
        TabButton {
            objectName: "accountTab"
            text: "Account"
            icon.name: "avatar-default"
            Accessible.name: "Account"
        }
    }

    component SectionTitle: Label {
        font.bold: true
        Layout.topMargin: 6
    }

    StackLayout {
        anchors.fill: parent
        anchors.margins: 16
        currentIndex: tabs.currentIndex

        // You
        ColumnLayout {
            spacing: 6

            SectionTitle { text: "Resume" }
            RowLayout {
                spacing: 10
                Button {
                    objectName: "importResume"
                    text: "Import PDF…"
                    Accessible.name: "Import PDF…"
                    onClicked: resumeLoader.pick(this)
                }
                Label {
                    objectName: "resumeCount"
                    text: GraphemeCounter.countOf(root.settings.resume) + " characters"
                    color: theme.secondary
                }
            }
            EditableTextArea {
                objectName: "resume"
                accessibleName: "Resume"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 140
                font.pointSize: 12
                text: root.settings.resume
                onEdited: (text) => { if (text !== root.settings.resume) root.settings.resume = text }
            }

            SectionTitle { text: "Job description (optional)" }
            EditableTextArea {
                objectName: "jobDescription"
                accessibleName: "Job description (optional)"
                Layout.fillWidth: true
                Layout.preferredHeight: 90
                Layout.minimumHeight: 70
                font.pointSize: 12
                text: root.settings.jobDescription
                onEdited: (text) => { if (text !== root.settings.jobDescription) root.settings.jobDescription = text }
            }

            SectionTitle { text: "Anything Tovrin should always keep in mind (optional)" }
            EditableTextArea {
                objectName: "extraInstructions"
                accessibleName: "Anything Tovrin should always keep in mind (optional)"
                Layout.fillWidth: true
                Layout.preferredHeight: 70
                Layout.minimumHeight: 50
                font.pointSize: 12
                text: root.settings.extraInstructions
                onEdited: (text) => { if (text !== root.settings.extraInstructions) root.settings.extraInstructions = text }
            }
        }

        // Behaviour
        ColumnLayout {
            spacing: 10

            Switch {
                objectName: "autoAnswer"
                text: "Answer automatically when a question is asked"
                Accessible.name: text
                checked: root.settings.autoAnswer
                onToggled: root.settings.autoAnswer = checked
            }
            Switch {
                objectName: "useMic"
                text: "Use my microphone for context"
                Accessible.name: text
                checked: root.settings.useMic
                onToggled: root.settings.useMic = checked
            }
            RowLayout {
                spacing: 10
                Label { text: "Overlay opacity" }
                Slider {
                    objectName: "overlayOpacity"
                    Layout.fillWidth: true
                    Accessible.name: "Overlay opacity"
                    from: 0.4
                    to: 1.0
                    stepSize: 0 // continuous
                    value: root.settings.overlayOpacity
                    // Live while dragging: every move is written and re-applied to the overlay.
                    onMoved: {
                        root.settings.overlayOpacity = value
                        AppActions.applyOverlaySettings()
                    }
                }
            }
            Switch {
                objectName: "clickThrough"
                text: "Click-through (clicks pass through the overlay)"
                Accessible.name: text
                checked: root.settings.clickThrough
                onToggled: {
                    root.settings.clickThrough = checked
                    AppActions.applyOverlaySettings()
                }
            }

            SectionTitle { text: "Try it without a call"; Layout.topMargin: 14 }
            RowLayout {
                spacing: 10
                Label { text: "Question" }
                EditableTextField {
                    objectName: "testQuestion"
                    Layout.fillWidth: true
                    Accessible.name: "Question"
                    text: root.testQuestion
                    onTextEdited: root.testQuestion = text
                    onAccepted: askButton.clicked()
                    Component.onCompleted: cursorPosition = 0 // show the question's start
                }
            }
            Button {
                id: askButton
                objectName: "ask"
                text: "Ask"
                Accessible.name: "Ask"
                // The question goes as it stands, untrimmed; an empty one too.
                onClicked: {
                    AppActions.showOverlay()
                    root.session.ask(root.testQuestion)
                }
            }
            Item { Layout.fillHeight: true }
        }

        // Account
        ColumnLayout {
            spacing: 10

            GridLayout {
                columns: 2
                columnSpacing: 16
                rowSpacing: 8
                Layout.fillWidth: true
                Layout.fillHeight: false

                Label {
                    visible: account.hasAccount
                    text: "Signed in as"
                    color: theme.secondary
                }
                Label {
                    objectName: "accountEmail"
                    visible: account.hasAccount
                    text: account.email
                    textFormat: Text.PlainText
                    Accessible.name: "Signed in as " + text
                }
                Label {
                    visible: account.hasAccount
                    text: "Listening this month"
                    color: theme.secondary
                }
                Label {
                    objectName: "accountMinutes"
                    visible: account.hasAccount
                    text: account.minutesUsed + " of " + account.minutesLimit + " min"
                    Accessible.name: "Listening this month " + text
                }
                Label {
                    objectName: "accountError"
                    visible: !account.hasAccount && account.hasError
                    text: account.error
                    textFormat: Text.PlainText
                    color: theme.secondary
                    wrapMode: Text.Wrap
                    Layout.columnSpan: 2
                    Layout.fillWidth: true
                }
                BusyIndicator {
                    objectName: "accountBusy"
                    visible: !account.hasAccount && !account.hasError
                    running: visible
                    Layout.columnSpan: 2
                    Layout.preferredWidth: 28
                    Layout.preferredHeight: 28
                    Accessible.name: "Loading account"
                }
                Label {
                    text: "Version"
                    color: theme.secondary
                }
                Label {
                    objectName: "version"
                    text: root.appVersion
                    Accessible.name: "Version " + text
                }
            }
            RowLayout {
                Layout.topMargin: 8
                Button {
                    id: signOut
                    objectName: "signOut"
                    text: "Sign Out"
                    Accessible.name: "Sign Out"
                    contentItem: Label {
                        text: signOut.text
                        color: theme.errorColor
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    onClicked: AppActions.signOut()
                }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "checkForUpdates"
                    text: "Check for Updates"
                    Accessible.name: "Check for Updates"
                    onClicked: if (root.updater) root.updater.check(true)
                }
            }
            Item { Layout.fillHeight: true }
        }
    }
}
