#pragma once

#include <QString>
#include <QStringList>

// Word error rate as speech tests and benchmarks measure it: (substitutions + deletions +
// insertions) / reference words, over lower-case words with punctuation dropped. Pure.
namespace WordErrorRate {

QStringList words(const QString &text);
// The edit distance between the word lists of `reference` and `hypothesis`.
int errors(const QString &reference, const QString &hypothesis);
double rate(const QString &reference, const QString &hypothesis);

} // namespace WordErrorRate
