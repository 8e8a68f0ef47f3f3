import QtQuick
import QtQuick.Controls
import Tovrin 1.0

// Placeholder content until the overlay view lands.
Window {
    id: root
    required property SessionController session
    required property AppSettings settings
    color: "#1e1e22"

    Label {
        objectName: "placeholder"
        anchors.centerIn: parent
        color: "white"
        text: root.session.isRunning ? "Listening" : "Tovrin"
    }
}
