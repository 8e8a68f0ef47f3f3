import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A bold heading above a group of controls in a settings tab.
Label {
    font.bold: true
    Layout.topMargin: 8
}
