import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovrin 1.0
import Tovrin.Settings 1.0

// "Tovrin Settings": the user's material for answers (YouTab), behaviour and overlay settings with
// a test question (BehaviourTab), and the account (AccountTab). Every control writes to the
// settings as it changes; there is no save step. The window is made once and reused, so the test
// question and the last account survive closing it.
ApplicationWindow {
    id: root
    required property SessionController session
    required property AppSettings settings
    required property BackendClient backend
    required property Updater updater
    required property string appVersion
    property bool composited: true

    Theme {
        id: windowTheme
        palette: root.palette
    }

    title: "Tovrin Settings"
    width: 520
    minimumWidth: 520
    maximumWidth: 520
    // 560 px tall, or as tall as the tallest tab needs with the desktop's fonts. The limits widen
    // first, then the window takes its height, then they close around it.
    readonly property int fittedHeight: Math.max(560, Math.ceil(tabs.implicitHeight + 2 * stack.anchors.margins
        + Math.max(youTab.implicitHeight, behaviourTab.implicitHeight, accountTab.implicitHeight)))
    function fitToTabs() {
        maximumHeight = Math.max(maximumHeight, fittedHeight)
        minimumHeight = Math.min(minimumHeight, fittedHeight)
        height = fittedHeight
        minimumHeight = fittedHeight
        maximumHeight = fittedHeight
    }
    onFittedHeightChanged: Qt.callLater(fitToTabs)
    Component.onCompleted: fitToTabs()

    WindowShortcuts {}
    // Next and previous tab, as in other tabbed windows.
    Shortcut {
        sequences: ["Ctrl+Tab", "Ctrl+PgDown"]
        context: Qt.WindowShortcut
        onActivated: tabs.currentIndex = (tabs.currentIndex + 1) % tabs.count
    }
    Shortcut {
        sequences: ["Ctrl+Shift+Tab", "Ctrl+Shift+Backtab", "Ctrl+PgUp"]
        context: Qt.WindowShortcut
        onActivated: tabs.currentIndex = (tabs.currentIndex + tabs.count - 1) % tabs.count
    }

    AccountLoader {
        id: accountLoader
        backend: root.backend
    }

    LanguageChoices {
        id: languageChoices
        backend: root.backend
    }

    // The account, and the speech recogniser's languages, are loaded afresh each time their tab
    // is shown.
    function showTab(index) {
        if (index === 1 && root.visible)
            languageChoices.load()
        if (index === 2 && root.visible)
            accountLoader.load()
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

    StackLayout {
        id: stack
        anchors.fill: parent
        anchors.margins: 16
        currentIndex: tabs.currentIndex

        YouTab {
            id: youTab
            settings: root.settings
            theme: windowTheme
        }
        BehaviourTab {
            id: behaviourTab
            session: root.session
            settings: root.settings
            composited: root.composited
            theme: windowTheme
            languages: languageChoices
        }
        AccountTab {
            id: accountTab
            account: accountLoader
            backend: root.backend
            settings: root.settings
            updater: root.updater
            appVersion: root.appVersion
            theme: windowTheme
        }
    }
}
