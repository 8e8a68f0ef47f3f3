import QtQuick
import QtQuick.Controls
import Tovrin 1.0

// Placeholder content until the settings view lands.
ApplicationWindow {
    required property SessionController session
    required property AppSettings settings
    required property BackendClient backend
    title: "Tovrin Settings"
    width: 520; height: 560
    minimumWidth: 520; maximumWidth: 520; minimumHeight: 560; maximumHeight: 560
    Label { anchors.centerIn: parent; text: "Tovrin Settings" }
}
