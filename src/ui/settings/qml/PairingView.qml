import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tovrin 1.0
import Tovrin.Settings 1.0

// "Show Answers on Your Phone": a new single-use pairing link each time the window is shown, as a
// QR code for the phone's camera and as text to copy. The link is forgotten when the window closes.
ApplicationWindow {
    id: root
    required property BackendClient backend

    Theme {
        id: windowTheme
        palette: root.palette
    }

    title: "Show Answers on Your Phone"
    width: 440
    height: 600
    minimumWidth: 440
    minimumHeight: 600

    WindowShortcuts {}

    PairingLoader {
        id: pairing
        backend: root.backend
    }

    onVisibleChanged: visible ? pairing.pair() : pairing.clear()

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16

        Label {
            text: "Scan this code with your phone's camera, or open the link in its browser. " +
                  "Answers then show on the phone, and nothing of them on a screen you share."
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Rectangle {
            color: "white"
            radius: 6
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 280
            Layout.preferredHeight: 280
            QrCodeItem {
                objectName: "pairingCode"
                anchors.fill: parent
                anchors.margins: 4
                text: pairing.link
                visible: valid
                Accessible.role: Accessible.Graphic
                Accessible.name: "Pairing code"
            }
            BusyIndicator {
                anchors.centerIn: parent
                running: pairing.busy
                visible: pairing.busy
                Accessible.name: "Asking for a pairing code"
            }
        }
        EditableTextField {
            id: linkField
            objectName: "pairingLink"
            readOnly: true
            text: pairing.link
            visible: pairing.link !== ""
            onTextChanged: cursorPosition = 0 // the start of the address shows
            Layout.fillWidth: true
            Accessible.name: "Pairing link"
        }
        Label {
            objectName: "pairingNote"
            visible: pairing.link !== ""
            text: "The link works once, for " + pairing.expiresInMinutes + " minutes. The phone must reach " +
                  pairing.server + ": on the same network, or through the address your server is published at."
            color: windowTheme.secondary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Label {
            objectName: "pairingLoopback"
            visible: pairing.link !== "" && pairing.loopbackOnly
            text: "Tovrin's server runs on this computer only (" + pairing.server + "), so a phone can't open " +
                  "this link. Start the server on an address your phone reaches; the README says how."
            color: windowTheme.errorColor
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Label {
            objectName: "pairingError"
            visible: pairing.error !== ""
            text: pairing.error
            textFormat: Text.PlainText
            color: windowTheme.errorColor
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Item { Layout.fillHeight: true }
        RowLayout {
            Layout.fillWidth: true
            Button {
                objectName: "copyLink"
                text: "Copy Link"
                Accessible.name: "Copy Link"
                enabled: pairing.link !== ""
                onClicked: { linkField.selectAll(); linkField.copy(); linkField.deselect() }
            }
            Button {
                objectName: "newCode"
                text: "New Code"
                Accessible.name: "New Code"
                enabled: !pairing.busy
                onClicked: pairing.pair()
            }
            Item { Layout.fillWidth: true }
            PrimaryButton {
                objectName: "done"
                text: "Done"
                onClicked: root.close()
            }
        }
    }
}
