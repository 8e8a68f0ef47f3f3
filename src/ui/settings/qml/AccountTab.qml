import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovrin 1.0
import Tovrin.Settings 1.0

// "Account": who is signed in and this month's listening, the version, where answers show and
// the phone that shows them, sign-out and the update check. The account is loaded afresh by the
// window each time the tab is shown.
ColumnLayout {
    id: tab
    required property AccountLoader account
    required property BackendClient backend
    required property AppSettings settings
    required property Updater updater
    required property string appVersion
    required property Theme theme
    spacing: 8

    GridLayout {
        columns: 2
        columnSpacing: 16
        rowSpacing: 8
        Layout.fillWidth: true
        Layout.fillHeight: false

        Label {
            visible: tab.account.hasAccount
            text: "Signed in as"
            color: tab.theme.secondary
        }
        Label {
            objectName: "accountEmail"
            visible: tab.account.hasAccount
            text: tab.account.email
            textFormat: Text.PlainText
            Accessible.name: "Signed in as " + text
        }
        Label {
            visible: tab.account.hasAccount
            text: "Listening this month"
            color: tab.theme.secondary
        }
        Label {
            objectName: "accountMinutes"
            visible: tab.account.hasAccount
            text: tab.account.minutesUsed + " of " + tab.account.minutesLimit + " min"
            Accessible.name: "Listening this month " + text
        }
        Label {
            objectName: "accountError"
            visible: !tab.account.hasAccount && tab.account.hasError && tab.backend.signedIn
            text: tab.account.error
            textFormat: Text.PlainText
            color: tab.theme.secondary
            wrapMode: Text.Wrap
            Layout.columnSpan: 2
            Layout.fillWidth: true
        }
        Label {
            objectName: "signedOutText"
            visible: !tab.backend.signedIn
            text: "You are not signed in."
            color: tab.theme.secondary
            Layout.columnSpan: 2
        }
        BusyIndicator {
            objectName: "accountBusy"
            visible: !tab.account.hasAccount && !tab.account.hasError && tab.backend.signedIn
            running: visible
            Layout.columnSpan: 2
            Layout.preferredWidth: 28
            Layout.preferredHeight: 28
            Accessible.name: "Loading account"
        }
        Label {
            text: "Version"
            color: tab.theme.secondary
        }
        Label {
            objectName: "version"
            text: tab.appVersion
            Accessible.name: "Version " + text
        }
    }
    SectionTitle { text: "Your phone"; Layout.topMargin: 8 }
    RowLayout {
        Layout.fillWidth: true
        Label {
            id: answersOnLabel
            text: "Show answers on"
        }
        // One choice of three, written at once.
        Repeater {
            model: [["screen", "This screen"], ["phone", "My phone"], ["both", "Both"]]
            RadioButton {
                required property var modelData
                objectName: "answersOn-" + modelData[0]
                text: modelData[1]
                checked: tab.settings.answersOn === modelData[0]
                onToggled: if (checked) tab.settings.answersOn = modelData[0]
                Accessible.name: answersOnLabel.text + " " + text
            }
        }
    }
    Label {
        objectName: "answersOnNote"
        visible: tab.settings.answersOn === "phone"
        text: "While Tovrin listens, the overlay stays hidden; answers go to your paired phone."
        color: tab.theme.secondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    RowLayout {
        spacing: 8
        Button {
            objectName: "showCompanion"
            text: "Show Answers on Your Phone…"
            Accessible.name: "Show Answers on Your Phone"
            onClicked: AppActions.showCompanion()
        }
        Button {
            objectName: "forgetPairedDevices"
            text: "Forget Paired Devices"
            Accessible.name: "Forget Paired Devices"
            onClicked: AppActions.forgetPairedDevices()
        }
    }
    RowLayout {
        Layout.topMargin: 8
        spacing: 8
        Button {
            id: signOut
            objectName: "signOut"
            visible: tab.backend.signedIn
            text: "Sign Out"
            Accessible.name: "Sign Out"
            contentItem: Label {
                text: signOut.text
                color: tab.theme.errorColor
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            onClicked: AppActions.signOut()
        }
        PrimaryButton {
            objectName: "signIn"
            visible: !tab.backend.signedIn
            text: "Sign In…"
            onClicked: AppActions.signIn()
        }
        Item { Layout.fillWidth: true }
        Button {
            objectName: "checkForUpdates"
            text: "Check for Updates"
            Accessible.name: "Check for Updates"
            onClicked: if (tab.updater) tab.updater.check(true)
        }
    }
    Item { Layout.fillHeight: true }
}
