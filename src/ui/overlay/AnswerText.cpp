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
    if (first == u'#' || first == u'>' || first == u'~' || first == u'=' || thematicBreak.match(line).hasMatch() ||
        listMarker.match(line).hasMatch())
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
