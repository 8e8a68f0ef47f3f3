import QtQuick
import Tovrin 1.0
import Tovrin.Overlay 1.0

// The last lines of the transcript, or what to do while there are none.
Column {
    id: strip
    objectName: "transcriptStrip"
    required property SessionController session
    // Labels of the global shortcuts.
    required property var shortcuts
    topPadding: 8
    bottomPadding: 8
    spacing: 3

    Text {
        objectName: "transcriptPlaceholder"
        width: parent.width
        visible: tail.isEmpty
        text: strip.session.isRunning ? "Listening for the interviewer…"
                                      : "Press " + strip.shortcuts.toggleListening + " to start listening."
        color: OverlayTheme.secondary
        font.pixelSize: OverlayMetrics.transcriptSize
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Repeater {
        objectName: "transcriptRows"
        model: TranscriptTail { id: tail; session: strip.session }
        delegate: TranscriptRow {
            objectName: "transcriptRow"
            width: strip.width
            elider: tail
        }
    }
}
