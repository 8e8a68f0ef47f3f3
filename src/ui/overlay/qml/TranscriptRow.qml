import QtQuick
import Tovrin.Overlay 1.0

// One transcript line: the speaker's tag and the line's last two lines of text, elided at the
// start. A delegate of TranscriptTail, which also elides for it.
Row {
    id: row
    required property bool isInterviewer
    required property string speaker
    required property string text
    required property bool live
    property TranscriptTail elider
    spacing: 6
    Accessible.role: Accessible.StaticText
    Accessible.name: (isInterviewer ? "Interviewer: " : "You: ") + text
    Text {
        id: tag
        width: Math.round(30 * OverlayMetrics.textScale)
        text: row.speaker
        color: row.isInterviewer ? OverlayTheme.cyan : OverlayTheme.green
        font.pixelSize: OverlayMetrics.tagSize
        font.bold: true
        // Baselines line up with the first line of the text beside it.
        topPadding: bodyMetrics.ascent - tagMetrics.ascent
        FontMetrics { id: tagMetrics; font: tag.font }
        FontMetrics { id: bodyMetrics; font: body.font }
    }
    Text {
        id: body
        objectName: "rowText"
        width: row.width - tag.width - row.spacing
        text: row.elider ? row.elider.elideHead(row.text, font, width, 2) : row.text
        color: row.live ? OverlayTheme.secondary : OverlayTheme.primary
        font.pixelSize: OverlayMetrics.transcriptSize
        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
        maximumLineCount: 2
        textFormat: Text.PlainText
    }
}
