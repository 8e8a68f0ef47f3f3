import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovrin 1.0
import Tovrin.Onboarding 1.0

// Sign-in without a password: the e-mail phase mails a code, the code phase checks it. Return in
// either field sends at once, even while a request is in flight; the buttons follow their rules.
StepFrame {
    id: step
    required property AppSettings settings
    required property BackendClient backend
    property bool hiddenFromCapture: false

    signal next

    title: "Welcome to Tovrin"

    SignInFlow {
        id: signIn
        objectName: "signInFlow"
        backend: step.backend
        settings: step.settings
        onSignedIn: step.next()
    }

    // The field of the phase on screen has the keyboard focus, so the user can type at once.
    function focusField() {
        if (!shown)
            return
        if (signIn.codeSent)
            codeField.forceActiveFocus()
        else
            emailField.forceActiveFocus()
    }
    onShownChanged: Qt.callLater(focusField)
    Component.onCompleted: Qt.callLater(focusField)
    Connections {
        target: signIn
        function onCodeSentChanged() { Qt.callLater(step.focusField) }
    }

    Label {
        objectName: "welcomeText"
        // The promise only where the desktop confirmed it; elsewhere what the user can do.
        text: "Tovrin listens to your interview and quietly shows you a strong answer the moment a question is asked. "
              + (step.hiddenFromCapture ? "Only you can see it."
                                        : "Keep it out of what you share: share the call's window or tab, not your whole screen.")
        color: step.theme.secondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }

    // E-mail phase
    ColumnLayout {
        visible: !signIn.codeSent
        spacing: 16
        Layout.fillWidth: true
        Layout.fillHeight: false

        Label {
            text: "Sign in with your email"
            font: step.theme.headline
            Layout.topMargin: 8
        }
        EditableTextField {
            id: emailField
            objectName: "emailField"
            placeholderText: "you@example.com"
            Accessible.name: "Email address"
            Layout.fillWidth: true
            padding: 8
            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
            text: signIn.email
            onTextEdited: signIn.email = text
            onAccepted: signIn.sendCode()
        }
        PrimaryButton {
            objectName: "sendCodeButton"
            text: signIn.busy ? "Sending…" : "Email me a code"
            enabled: signIn.canSendCode
            Layout.fillWidth: true
            onClicked: signIn.sendCode()
        }
    }

    // Code phase
    ColumnLayout {
        visible: signIn.codeSent
        spacing: 16
        Layout.fillWidth: true
        Layout.fillHeight: false

        Label {
            objectName: "codePrompt"
            text: "Enter the 6-digit code we sent to " + signIn.email
            textFormat: Text.PlainText
            font: step.theme.headline
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.topMargin: 8
        }
        // A development server hands the code back: it shows as large as the field, beside it.
        RowLayout {
            spacing: 16
            Layout.fillWidth: true
            EditableTextField {
                id: codeField
                objectName: "codeField"
                placeholderText: "123456"
                Accessible.name: "Sign-in code"
                Layout.fillWidth: true
                padding: 8
                font.family: "monospace"
                font.pointSize: 20
                inputMethodHints: Qt.ImhDigitsOnly
                text: signIn.code
                onTextEdited: signIn.code = text
                onAccepted: signIn.verify()
            }
            ColumnLayout {
                visible: signIn.devCode.length > 0
                spacing: 0
                Label {
                    text: "Dev mode code"
                    font: step.theme.caption
                    color: step.theme.secondary
                }
                Label {
                    objectName: "devCode"
                    text: signIn.devCode
                    textFormat: Text.PlainText
                    font.family: "monospace"
                    font.pointSize: 20
                    Accessible.role: Accessible.StaticText
                    Accessible.name: "Dev mode code: " + text
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Button {
                id: differentEmail
                objectName: "differentEmailButton"
                text: "Use a different email"
                Accessible.name: text
                flat: true
                contentItem: Label {
                    text: differentEmail.text
                    color: step.theme.palette.highlight
                    font.underline: differentEmail.hovered || differentEmail.visualFocus
                }
                onClicked: signIn.useDifferentEmail()
            }
            Item { Layout.fillWidth: true }
            PrimaryButton {
                objectName: "verifyButton"
                text: signIn.busy ? "Checking…" : "Continue"
                Layout.preferredWidth: 120
                enabled: signIn.canVerify
                onClicked: signIn.verify()
            }
        }
    }

    Label {
        objectName: "error"
        visible: signIn.error.length > 0
        text: signIn.error
        textFormat: Text.PlainText
        color: step.theme.errorColor
        font: step.theme.callout
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }

    Item { Layout.fillHeight: true }
}
