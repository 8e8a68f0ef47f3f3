import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovrin 1.0

// "Tovrin": the first-run flow. Four steps in a fixed order (sign in, permissions, resume, ready)
// under a row of progress bars. The first step is chosen once, by the window, from whether the
// user is already signed in; there is no way back. The window is hidden, not destroyed, on close,
// so the step and everything typed survive until onboarding finishes.
ApplicationWindow {
    id: root
    required property AppSettings settings
    required property BackendClient backend
    required property QtObject flow
    required property int firstStep // 0 sign in, 1 permissions, 2 resume, 3 ready
    required property var shortcutLabels // the five shortcut labels, in the ready step's order
    // The desktop confirmed that screen capture leaves Tovrin's windows out.
    property bool hiddenFromCapture: false

    readonly property int stepCount: 4
    property int step: firstStep

    // The step on screen, whose content the window is sized to.
    readonly property Item currentStep: step === 1 ? permissionsStep : step === 2 ? resumeStep
                                      : step === 3 ? readyStep : signInStep
    // The bars above the steps and the margins around them.
    readonly property int chromeHeight: progress.Layout.topMargin + 4 + 2 * steps.Layout.margins

    readonly property int fittedHeight: chromeHeight + Math.ceil(currentStep.implicitHeight)

    title: "Tovrin"
    width: 560
    minimumWidth: 560
    maximumWidth: 560
    // The limits widen first, then the window takes its new height, then they close around it: the
    // window manager never holds the window to the old limits.
    function fitToStep() {
        maximumHeight = Math.max(maximumHeight, fittedHeight)
        minimumHeight = Math.min(minimumHeight, fittedHeight)
        height = fittedHeight
        minimumHeight = fittedHeight
        maximumHeight = fittedHeight
    }
    // Once per turn of the event loop: a step's layout passes through sizes on its way.
    onFittedHeightChanged: Qt.callLater(fitToStep)
    Component.onCompleted: fitToStep()

    WindowShortcuts {}

    Theme {
        id: theme
        palette: root.palette
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            id: progress
            objectName: "progress"
            Layout.fillWidth: true
            Layout.leftMargin: 32
            Layout.rightMargin: 32
            Layout.topMargin: 24
            spacing: 8
            Accessible.role: Accessible.ProgressBar
            Accessible.name: "Step " + (root.step + 1) + " of " + root.stepCount
            Repeater {
                model: root.stepCount
                Rectangle {
                    required property int index
                    objectName: "bar" + index
                    readonly property bool lit: root.step >= index
                    Layout.fillWidth: true
                    Layout.preferredHeight: 4
                    radius: 2
                    color: lit ? root.palette.highlight : theme.secondaryAt(0.25)
                }
            }
        }

        // The steps share one frame, one shown at a time. Not a StackLayout: Qt 6.4's does not pass
        // on a page's own relayout (a row shown, a label wrapped), so each page lays itself out.
        Item {
            id: steps
            objectName: "steps"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 32

            SignInStep {
                id: signInStep
                anchors.fill: parent
                visible: root.step === 0
                objectName: "signInStep"
                settings: root.settings
                backend: root.backend
                theme: theme
                hiddenFromCapture: root.hiddenFromCapture
                shown: root.visible && root.step === 0
                onNext: root.step = 1
            }
            PermissionsStep {
                id: permissionsStep
                anchors.fill: parent
                visible: root.step === 1
                objectName: "permissionsStep"
                theme: theme
                shown: root.visible && root.step === 1
                onNext: root.step = 2
            }
            ResumeStep {
                id: resumeStep
                anchors.fill: parent
                visible: root.step === 2
                objectName: "resumeStep"
                settings: root.settings
                theme: theme
                shown: root.visible && root.step === 2
                onNext: root.step = 3
            }
            ReadyStep {
                id: readyStep
                anchors.fill: parent
                visible: root.step === 3
                objectName: "readyStep"
                theme: theme
                shortcutLabels: root.shortcutLabels
                shown: root.visible && root.step === 3
                onFinish: root.flow.finish()
            }
        }
    }
}
