import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Where Tovrin lives and its five main global shortcuts; the main button ends onboarding.
StepFrame {
    id: step
    required property var shortcutLabels

    signal finish

    title: "You're set"
    mainButton.text: "Open Tovrin"
    onMainClicked: finish()

    Label {
        text: "Tovrin lives in your system tray. Use these shortcuts from any app:"
        color: step.theme.secondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: rows.implicitHeight + 28
        radius: 10
        color: step.theme.secondaryAt(0.08)
        ColumnLayout {
            id: rows
            objectName: "shortcuts"
            anchors.fill: parent
            anchors.margins: 16
            spacing: 8
            Repeater {
                model: [
                    "Start or stop listening",
                    "Answer now (don't wait for the question to end)",
                    "Show or hide Tovrin",
                    "Clear the answer",
                    "Click-through, so Tovrin never blocks your clicks"
                ]
                RowLayout {
                    required property int index
                    required property string modelData
                    spacing: 8
                    Accessible.role: Accessible.StaticText
                    Accessible.name: keys.text + ": " + modelData
                    Label {
                        id: keys
                        objectName: "keys" + index
                        text: step.shortcutLabels[index] || ""
                        textFormat: Text.PlainText
                        font.pointSize: 13
                        font.weight: Font.DemiBold
                        // Wider than the glyph labels elsewhere: the key names are spelled out.
                        Layout.preferredWidth: 165
                    }
                    Label {
                        objectName: "what" + index
                        text: modelData
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
    }
    Label {
        text: "Tip: put Tovrin near your camera so your eyes stay close to the lens. Some interviews and assessments don't allow outside help. Check the rules before you use Tovrin."
        font: step.theme.callout
        color: step.theme.secondary
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    Item { Layout.fillHeight: true }
}
