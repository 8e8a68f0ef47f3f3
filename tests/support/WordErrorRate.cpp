#include "support/WordErrorRate.h"

#include <QRegularExpression>

#include <algorithm>
#include <vector>

namespace WordErrorRate {

QStringList words(const QString &text)
{
    QString cleaned = text.toLower();
    cleaned.replace(QRegularExpression(QStringLiteral("[^a-z0-9' ]")), QStringLiteral(" "));
    return cleaned.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

int errors(const QString &reference, const QString &hypothesis)
{
    const QStringList r = words(reference), h = words(hypothesis);
    std::vector<int> previous(size_t(h.size()) + 1), current(size_t(h.size()) + 1);
    for (qsizetype j = 0; j <= h.size(); ++j)
        previous[size_t(j)] = int(j);
    for (qsizetype i = 1; i <= r.size(); ++i) {
        current[0] = int(i);
        for (qsizetype j = 1; j <= h.size(); ++j) {
            const int substitution = previous[size_t(j - 1)] + (r[i - 1] == h[j - 1] ? 0 : 1);
            current[size_t(j)] = std::min({substitution, previous[size_t(j)] + 1, current[size_t(j - 1)] + 1});
        }
        std::swap(previous, current);
    }
    return previous[size_t(h.size())];
}

double rate(const QString &reference, const QString &hypothesis)
{
    const qsizetype count = words(reference).size();
    return count == 0 ? (words(hypothesis).isEmpty() ? 0.0 : 1.0)
                      : double(errors(reference, hypothesis)) / double(count);
}

} // namespace WordErrorRate
