import QtQuick

// A faint line across the overlay between its parts.
Rectangle {
    width: parent.width
    height: 1
    color: OverlayTheme.divider
    opacity: 0.4
}
