#include "ui/overlay/AnswerText.h"

#include <QDesktopServices>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QUrl>

#include <optional>

namespace {

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

QString trimBlanks(const QString &line)
{
    qsizetype begin = 0;
    qsizetype end = line.size();
    while (begin < end && isBlank(line.at(begin)))
        ++begin;
    while (end > begin && isBlank(line.at(end - 1)))
        --end;
    return line.mid(begin, end - begin);
}

// A backslash before whatever would make the line a block of its own (heading, quote, list item,
// thematic break, tilde fence), so the reader sees one paragraph. `line` starts with no blank.
QString escapeBlockSyntax(QString line)
{
    static const QRegularExpression orderedItem(QStringLiteral("^\\d{1,9}[.)](?=[ \\t]|$)"));
    static const QRegularExpression thematicBreak(QStringLiteral("^([-*_])([ \\t]*\\1){2,}[ \\t]*$"));
    static const QRegularExpression listMarker(QStringLiteral("^[-+*](?=[ \\t]|$)"));
    if (line.isEmpty())
        return line;
    if (const QRegularExpressionMatch m = orderedItem.match(line); m.hasMatch())
        return line.insert(m.capturedLength() - 1, u'\\');
    const QChar first = line.at(0);
    // Two tildes open strikethrough; only three or more are a fence.
    if (first == u'#' || first == u'>' || first == u'=' || line.startsWith(QLatin1String("~~~")) ||
        thematicBreak.match(line).hasMatch() || listMarker.match(line).hasMatch())
        line.prepend(u'\\');
    return line;
}

AnswerText::Span spanOf(const QTextFragment &fragment)
{
    const QTextCharFormat format = fragment.charFormat();
    AnswerText::Span span;
    span.text = fragment.text();
    span.strong = format.fontWeight() >= QFont::DemiBold;
    span.emphasis = format.fontItalic();
    span.strikethrough = format.fontStrikeOut();
    span.code = format.fontFixedPitch();
    if (format.isAnchor())
        span.link = format.anchorHref();
    return span;
}

AnswerText::Span plainSpan(const QString &text)
{
    AnswerText::Span span;
    span.text = text;
    return span;
}

bool sameFormat(const AnswerText::Span &a, const AnswerText::Span &b)
{
    return a.strong == b.strong && a.emphasis == b.emphasis && a.strikethrough == b.strikethrough && a.code == b.code &&
           a.link == b.link;
}

// What counts as punctuation and white space around a delimiter run: ASCII punctuation and
// Unicode punctuation; the line's ends count as white space.
bool isPunctuation(QChar c)
{
    if (c.unicode() < 128)
        return (c >= u'!' && c <= u'/') || (c >= u':' && c <= u'@') || (c >= u'[' && c <= u'`') ||
               (c >= u'{' && c <= u'~');
    return c.isPunct();
}

struct Flanking {
    bool left = false;
    bool right = false;
    QChar before;
    QChar after;
};

Flanking flanking(const QString &s, qsizetype at, qsizetype run)
{
    Flanking f;
    f.before = at > 0 ? s.at(at - 1) : QChar(u' ');
    f.after = at + run < s.size() ? s.at(at + run) : QChar(u' ');
    f.left = !f.after.isSpace() && (!isPunctuation(f.after) || f.before.isSpace() || isPunctuation(f.before));
    f.right = !f.before.isSpace() && (!isPunctuation(f.before) || f.after.isSpace() || isPunctuation(f.after));
    return f;
}

bool canOpen(const Flanking &f, QChar c)
{
    return c == u'_' ? f.left && (!f.right || isPunctuation(f.before)) : f.left;
}

bool canClose(const Flanking &f, QChar c)
{
    return c == u'_' ? f.right && (!f.left || isPunctuation(f.after)) : f.right;
}

qsizetype runLength(const QString &s, qsizetype at, QChar c)
{
    qsizetype n = 0;
    while (at + n < s.size() && s.at(at + n) == c)
        ++n;
    return n;
}

// Where the code span opened by the `run` backticks at `from` closes: the next run of exactly as
// many; -1 when it is still open.
qsizetype codeSpanCloser(const QString &s, qsizetype from, qsizetype run)
{
    for (qsizetype i = from; i < s.size();) {
        const qsizetype n = runLength(s, i, u'`');
        if (n == run)
            return i;
        i += n > 0 ? n : 1;
    }
    return -1;
}

QString chopBlanks(QString s)
{
    while (!s.isEmpty() && isBlank(s.back()))
        s.chop(1);
    return s;
}

// One line of a growing answer with its open markers closed (see whileStreaming()).
QString closeOpenMarkers(const QString &line)
{
    struct Open {
        QChar marker;
        qsizetype length;
        qsizetype at;
    };
    QList<Open> open;
    const QString s = chopBlanks(line);
    // `text` (a head of s) with the open markers closed after it. An opener right inside another
    // of its kind is left out instead: "**a *b***" would not read the same everywhere.
    const auto finish = [&open](QString text) {
        QString closers;
        for (qsizetype k = open.size() - 1; k >= 0; --k) {
            const Open &o = open.at(k);
            if (k > 0 && open.at(k - 1).marker == o.marker)
                text.remove(o.at, o.length);
            else
                closers += QString(o.length, o.marker);
        }
        return text + closers;
    };
    for (qsizetype i = 0; i < s.size();) {
        const QChar c = s.at(i);
        if (c == u'\\') {
            i += 2;
            continue;
        }
        if (c == u'`') {
            const qsizetype run = runLength(s, i, c);
            const qsizetype close = codeSpanCloser(s, i + run, run);
            if (close >= 0) {
                i = close + run;
                continue;
            }
            // Still open: everything after it is code so far.
            if (s.mid(i + run).trimmed().isEmpty())
                return finish(chopBlanks(s.left(i)));
            qsizetype partial = 0;
            while (partial < s.size() - i - run && s.at(s.size() - 1 - partial) == u'`')
                ++partial;
            return finish(s + QString(run - partial, u'`'));
        }
        if (c == u'*' || c == u'_' || c == u'~') {
            const qsizetype run = runLength(s, i, c);
            const Flanking f = flanking(s, i, run);
            if (!open.isEmpty() && open.last().marker == c && canClose(f, c)) {
                if (run >= open.last().length)
                    open.removeLast();
                else
                    open.last().length -= run;
            } else if (i + run == s.size()) {
                // Nothing after it yet: it may open what comes next, or be the first half of a closer.
                return finish(chopBlanks(s.left(i)));
            } else if (canOpen(f, c) && (c != u'~' || run <= 2)) {
                open.append({c, run, i});
            }
            i += run;
            continue;
        }
        ++i;
    }
    return finish(s);
}

} // namespace

QList<AnswerText::Block> AnswerText::blocks(const QString &markdown)
{
    QList<Block> result;
    std::optional<QStringList> code;
    for (const QString &line : markdown.split(u'\n')) {
        const QString trimmed = trimBlanks(line);
        if (trimmed.startsWith(QLatin1String("```"))) {
            if (!code) {
                code.emplace();
            } else {
                result.append({Block::Kind::Code, code->join(u'\n')});
                code.reset();
            }
        } else if (code) {
            code->append(line);
        } else if (trimmed.isEmpty()) {
            continue;
        } else if (trimmed.startsWith(QLatin1String("- ")) || trimmed.startsWith(QLatin1String("* ")) ||
                   trimmed.startsWith(QStringLiteral("\u2022 "))) {
            result.append({Block::Kind::Bullet, trimmed.mid(2)});
        } else {
            result.append({Block::Kind::Text, trimmed});
        }
    }
    if (code)
        result.append({Block::Kind::Code, code->join(u'\n')});
    return result;
}

QString AnswerText::whileStreaming(const QString &markdown)
{
    const qsizetype start = markdown.lastIndexOf(u'\n') + 1;
    // Whether the last line is inside a fence: one pass over the lines before it, no copies.
    bool inFence = false;
    const QStringView text(markdown);
    for (qsizetype at = 0; at < start;) {
        const qsizetype end = markdown.indexOf(u'\n', at);
        qsizetype first = at;
        while (first < end && isBlank(text.at(first)))
            ++first;
        if (text.sliced(first, end - first).startsWith(QLatin1String("```")))
            inFence = !inFence;
        at = end + 1;
    }
    const QString line = markdown.mid(start);
    const QString trimmed = trimBlanks(line);
    if (inFence || trimmed.startsWith(QLatin1String("```")))
        return markdown; // code shows as it comes
    if (trimmed == QLatin1String("`") || trimmed == QLatin1String("``") || trimmed == QLatin1String("-") ||
        trimmed == QStringLiteral("\u2022"))
        return markdown.left(start);
    return markdown.left(start) + closeOpenMarkers(line);
}

QList<AnswerText::Span> AnswerText::inlineMarkdown(const QString &text)
{
    qsizetype lead = 0;
    while (lead < text.size() && isBlank(text.at(lead)))
        ++lead;
    const QString body = text.mid(lead);

    QList<Span> spans;
    if (lead > 0)
        spans.append(plainSpan(text.left(lead)));
    if (body.trimmed().isEmpty())
        return spans.isEmpty() && !body.isEmpty() ? QList<Span>{plainSpan(body)} : spans;

    // Raw HTML is text here: an answer never injects markup, images or styles into the overlay.
    QTextDocument document;
    document.setMarkdown(escapeBlockSyntax(body), QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub |
                                                                                  QTextDocument::MarkdownNoHTML));
    QList<Span> parsed;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (!parsed.isEmpty())
            parsed.append(plainSpan(QStringLiteral(" ")));
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid() || fragment.charFormat().isImageFormat())
                continue;
            Span span = spanOf(fragment);
            if (!parsed.isEmpty() && sameFormat(parsed.last(), span))
                parsed.last().text += span.text;
            else
                parsed.append(std::move(span));
        }
    }
    bool anyText = false;
    for (const Span &span : std::as_const(parsed))
        anyText = anyText || !span.text.trimmed().isEmpty();
    // The reader swallowed the whole line (a link reference definition, say): show it as written.
    if (!anyText)
        parsed = {plainSpan(body)};

    if (!spans.isEmpty() && sameFormat(spans.last(), parsed.first()))
        spans.last().text += parsed.takeFirst().text;
    spans.append(parsed);
    return spans;
}

bool AnswerText::isOpenable(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto"));
}

bool AnswerText::openLink(const QUrl &url)
{
    return isOpenable(url) && QDesktopServices::openUrl(url);
}
