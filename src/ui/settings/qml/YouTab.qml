import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovrin 1.0
import Tovrin.Settings 1.0

// "You": the resume (imported or typed), the job description and the user's standing instructions.
ColumnLayout {
    id: tab
    required property AppSettings settings
    required property Theme theme
    spacing: 8

    ResumeLoader {
        id: resumeLoader
        onLoaded: (text) => tab.settings.resume = text
    }

    SectionTitle { text: "Resume" }
    RowLayout {
        spacing: 8
        Button {
            objectName: "importResume"
            text: "Import PDF…"
            Accessible.name: "Import PDF…"
            onClicked: resumeLoader.pick(this)
        }
        Label {
            objectName: "resumeCount"
            text: GraphemeCounter.countOf(tab.settings.resume) + " characters"
            color: tab.theme.secondary
        }
    }
    EditableTextArea {
        objectName: "resume"
        accessibleName: "Resume"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 140
        font.pointSize: 12
        text: tab.settings.resume
        onEdited: (text) => { if (text !== tab.settings.resume) tab.settings.resume = text }
    }

    SectionTitle { text: "Job description (optional)" }
    EditableTextArea {
        objectName: "jobDescription"
        accessibleName: "Job description (optional)"
        Layout.fillWidth: true
        Layout.preferredHeight: 90
        Layout.minimumHeight: 70
        font.pointSize: 12
        text: tab.settings.jobDescription
        onEdited: (text) => { if (text !== tab.settings.jobDescription) tab.settings.jobDescription = text }
    }

    SectionTitle { text: "Anything Tovrin should always keep in mind (optional)" }
    EditableTextArea {
        objectName: "extraInstructions"
        accessibleName: "Anything Tovrin should always keep in mind (optional)"
        Layout.fillWidth: true
        Layout.preferredHeight: 70
        Layout.minimumHeight: 50
        font.pointSize: 12
        text: tab.settings.extraInstructions
        onEdited: (text) => { if (text !== tab.settings.extraInstructions) tab.settings.extraInstructions = text }
    }
}
