import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovrin.Onboarding 1.0

// Access to the sound server: the system audio (needed to hear the interviewer) and the
// microphone (optional). Polls once a second while on screen, and only then.
StepFrame {
    id: step

    signal next

    PermissionsAdaptor {
        id: permissions
        onMicAnswered: (granted) => step.mic = granted
    }

    property bool mic: permissions.micGranted()
    property bool screen: permissions.screenGranted()
    property bool micDenied: permissions.micDenied()
    property bool askedScreen: false

    function poll() {
        mic = permissions.micGranted()
        screen = permissions.screenGranted()
        micDenied = permissions.micDenied()
    }

    Timer {
        objectName: "pollTimer"
        interval: 1000
        repeat: true
        running: step.shown
        onTriggered: step.poll()
    }

    title: "Let Tovrin hear the call"
    mainButton.text: screen ? "Continue" : "Skip for now"
    onMainClicked: next()

    Label {
        text: "Tovrin needs access to two things. Tovrin never records or stores audio; it's only transcribed live."
        color: step.theme.secondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    PermissionCard {
        objectName: "screenCard"
        theme: step.theme
        Layout.fillWidth: true
        title: "System Audio"
        detail: "Lets Tovrin hear the interviewer through Zoom, Meet, Teams or your browser. Tovrin does not look at your screen."
        granted: step.screen
        buttonTitle: step.askedScreen ? "Open Sound Settings" : "Allow"
        onAction: {
            if (!step.askedScreen)
                permissions.requestScreen()
            else
                permissions.openScreenSettings()
            step.askedScreen = true
        }
    }
    PermissionCard {
        objectName: "micCard"
        theme: step.theme
        Layout.fillWidth: true
        title: "Microphone"
        detail: "Lets Tovrin follow what you say, so answers fit the conversation. Optional."
        granted: step.mic
        buttonTitle: step.micDenied ? "Open Sound Settings" : "Allow"
        onAction: {
            if (!step.micDenied)
                permissions.requestMic()
            else
                permissions.openMicSettings()
        }
    }
    ColumnLayout {
        objectName: "restart"
        visible: step.askedScreen && !step.screen
        spacing: 8
        Layout.fillWidth: true
        Layout.fillHeight: false
        Label {
            text: "After allowing access in Sound Settings, Tovrin needs to restart."
            font: step.theme.callout
            color: step.theme.secondary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Button {
            objectName: "restartButton"
            text: "Restart Tovrin"
            leftPadding: 16
            rightPadding: 16
            Accessible.name: text
            onClicked: permissions.relaunch()
        }
    }
    Item { Layout.fillHeight: true }
}
