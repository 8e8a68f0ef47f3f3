import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovrin 1.0

// The resume (imported, pasted or dropped) and an optional job description, written to the
// settings as they are typed.
StepFrame {
    id: step
    required property AppSettings settings
    property bool dropHover: false

    signal next

    spacing: 16
    title: "Add your resume"
    mainButton.text: settings.resume.length > 0 ? "Continue" : "Skip for now"
    onMainClicked: next()

    ResumeLoader {
        id: resumeLoader
        onLoaded: (text) => step.settings.resume = text
    }

    Label {
        text: "Tovrin uses it to answer with your real experience, projects and numbers, never made-up ones."
        color: step.theme.secondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    RowLayout {
        spacing: 8
        Layout.fillWidth: true
        Layout.fillHeight: false
        Button {
            objectName: "importResume"
            text: "Import PDF…"
            leftPadding: 16
            rightPadding: 16
            Accessible.name: text
            onClicked: resumeLoader.pick(this)
        }
        Label {
            text: "or paste it below, or drop a file here"
            font: step.theme.callout
            color: step.theme.secondary
            Layout.fillWidth: true
            elide: Text.ElideRight
        }
    }
    Item {
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 160
        Layout.preferredHeight: 180

        EditableTextArea {
            id: resumeEditor
            objectName: "resume"
            anchors.fill: parent
            accessibleName: "Resume"
            font.pointSize: 12
            outlineColor: step.dropHover ? step.theme.palette.highlight : step.theme.secondaryAt(0.3)
            text: step.settings.resume
            onEdited: (text) => { if (text !== step.settings.resume) step.settings.resume = text }
        }
        // Only the first dropped file counts; a file that gives no text leaves the resume alone.
        DropArea {
            objectName: "resumeDrop"
            anchors.fill: parent
            onEntered: (drag) => step.dropHover = drag.hasUrls
            onExited: step.dropHover = false
            onDropped: (drop) => {
                step.dropHover = false
                if (drop.hasUrls && drop.urls.length > 0)
                    resumeLoader.load(drop.urls[0])
                drop.accept(Qt.CopyAction)
            }
        }
    }
    Label {
        text: "Job description (optional)"
        font: step.theme.headline
    }
    EditableTextArea {
        objectName: "jobDescription"
        accessibleName: "Job description (optional)"
        Layout.fillWidth: true
        Layout.preferredHeight: 70
        Layout.maximumHeight: 70
        Layout.minimumHeight: 70
        font.pointSize: 12
        text: step.settings.jobDescription
        onEdited: (text) => { if (text !== step.settings.jobDescription) step.settings.jobDescription = text }
    }
}
