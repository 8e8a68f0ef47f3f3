#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <vector>

// Reading the answer endpoint's event stream, kept free of I/O so it can be driven byte by byte.
namespace EventStream {

// Splits a byte stream into lines. LF, CR and CR LF each end a line, also when the CR and the LF
// arrive in different chunks; the break is not part of the line. Empty lines are dropped: they
// carry nothing. A line longer than the limit overflows the splitter: it yields nothing more, so
// a peer that never sends a line break cannot grow it without end.
class LineSplitter {
public:
    static constexpr qsizetype defaultMaxLineBytes = 1024 * 1024;

    explicit LineSplitter(qsizetype maxLineBytes = defaultMaxLineBytes) : m_maxLineBytes(maxLineBytes) {}

    // The lines completed by `chunk`, in order (those before an overflow).
    std::vector<QByteArray> feed(QByteArrayView chunk);
    // The unterminated last line at the end of the stream, if any.
    std::optional<QByteArray> finish();
    // A line went past the limit; the stream can't be read on.
    bool overflowed() const { return m_overflowed; }

private:
    bool append(QByteArrayView piece);

    qsizetype m_maxLineBytes;
    QByteArray m_partial;
    bool m_afterCR = false; // the previous chunk ended in CR: an LF right now belongs to it
    bool m_overflowed = false;
};

// What one line of the stream means.
struct Event {
    enum class Kind { Ignored, Piece, Error };
    Kind kind = Kind::Ignored;
    QString text; // the piece, or the error's message for the user
};

// Only lines starting with exactly "data: " count; their payload must be a JSON object with a
// text `type` and optional (text or null) `text` and `message`. Anything else, including members
// of the wrong type, is ignored; bytes that are not UTF-8 read as U+FFFD. "text" gives a piece
// (empty when `text` is missing), "error" gives `message` or "Something went wrong.", other types
// are ignored.
Event decodeLine(QByteArrayView line);

} // namespace EventStream
