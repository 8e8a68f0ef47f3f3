#pragma once

#include <QHash>
#include <QList>
#include <QString>

class QUrl;

// How the streamed answer is read: a light markdown of paragraph lines, bullet items and fenced
// code, with inline emphasis, strong, strikethrough, code spans and links inside paragraphs and
// bullets. Pure functions, safe on any thread (inlineMarkdown builds a private QTextDocument).
namespace AnswerText {

struct Block {
    enum class Kind { Text, Bullet, Code };
    Kind kind = Kind::Text;
    QString text;

    bool operator==(const Block &) const = default;
};

inline size_t qHash(const Block &block, size_t seed = 0)
{
    return qHashMulti(seed, int(block.kind), block.text);
}

// Splits the answer line by line. An unterminated code fence counts as closed at the end, so a
// code block shows while it streams.
QList<Block> blocks(const QString &markdown);

// The answer as it is shown while it still grows. On its last line (outside a code fence) an
// emphasis, strong, strikethrough or code marker still open at the end is closed after the text
// so far, so "**Red" shows "Red" in bold at once; a marker with nothing after it yet, a partial
// closer, or a fence or bullet marker still being typed is left out until more text comes.
// A finished answer is shown as written.
QString whileStreaming(const QString &markdown);

// One run of equally formatted inline text.
struct Span {
    QString text;
    bool strong = false;
    bool emphasis = false;
    bool strikethrough = false;
    bool code = false;
    QString link; // the target, empty when not a link

    bool operator==(const Span &) const = default;
};

// The inline markdown of one line, read by Qt's markdown reader with block syntax kept out, so a
// leading "#", "1." or ">" stays visible text. Leading blanks stay as typed. When the reader
// yields nothing for a line that has text, the line comes back as one plain span.
QList<Span> inlineMarkdown(const QString &text);

// Only http, https and mailto links are ever opened.
bool isOpenable(const QUrl &url);
// Hands an openable link to the desktop's handler; false (and nothing opened) otherwise.
bool openLink(const QUrl &url);

} // namespace AnswerText
