import QtQuick
import Tovrin.Overlay 1.0

// Edges and corners of a frameless window that resize it through the window manager.
Item {
    id: grips
    required property Window window

    Repeater {
        model: [
            { edges: Qt.TopEdge, cursor: Qt.SizeVerCursor },
            { edges: Qt.BottomEdge, cursor: Qt.SizeVerCursor },
            { edges: Qt.LeftEdge, cursor: Qt.SizeHorCursor },
            { edges: Qt.RightEdge, cursor: Qt.SizeHorCursor },
            { edges: Qt.TopEdge | Qt.LeftEdge, cursor: Qt.SizeFDiagCursor },
            { edges: Qt.BottomEdge | Qt.RightEdge, cursor: Qt.SizeFDiagCursor },
            { edges: Qt.TopEdge | Qt.RightEdge, cursor: Qt.SizeBDiagCursor },
            { edges: Qt.BottomEdge | Qt.LeftEdge, cursor: Qt.SizeBDiagCursor }
        ]
        delegate: MouseArea {
            required property var modelData
            readonly property int grip: 5
            readonly property int corner: 12
            readonly property bool atTop: modelData.edges & Qt.TopEdge
            readonly property bool atBottom: modelData.edges & Qt.BottomEdge
            readonly property bool atLeft: modelData.edges & Qt.LeftEdge
            readonly property bool atRight: modelData.edges & Qt.RightEdge
            readonly property bool isCorner: (atTop || atBottom) && (atLeft || atRight)
            x: atRight ? grips.width - (isCorner ? corner : grip) : (atLeft ? 0 : corner)
            y: atBottom ? grips.height - (isCorner ? corner : grip) : (atTop ? 0 : corner)
            width: isCorner ? corner : (atLeft || atRight ? grip : grips.width - 2 * corner)
            height: isCorner ? corner : (atTop || atBottom ? grip : grips.height - 2 * corner)
            cursorShape: modelData.cursor
            onPressed: grips.window.startSystemResize(modelData.edges)
        }
    }
}
