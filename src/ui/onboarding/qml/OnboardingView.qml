import QtQuick
import QtQuick.Controls
import Tovrin 1.0

// Placeholder content until the onboarding flow lands.
ApplicationWindow {
    required property AppSettings settings
    required property BackendClient backend
    required property QtObject flow
    title: "Tovrin"
    width: 560; height: 560
    Button { objectName: "finish"; anchors.centerIn: parent; text: "Finish"; onClicked: flow.finish() }
}
