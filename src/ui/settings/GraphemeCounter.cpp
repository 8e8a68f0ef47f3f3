#include "ui/settings/GraphemeCounter.h"

#include <QStringView>
#include <QTextBoundaryFinder>

namespace {

bool isRegionalIndicator(char32_t c)
{
    return c >= 0x1F1E6 && c <= 0x1F1FF;
}

// Regional indicators only; those clusters are recounted in pairs.
qsizetype regionalIndicators(QStringView cluster)
{
    qsizetype count = 0;
    for (char32_t c : cluster.toUcs4()) {
        if (!isRegionalIndicator(c))
            return 0;
        ++count;
    }
    return count;
}

} // namespace

int GraphemeCounter::count(const QString &text)
{
    // Qt 6.4 pairs regional indicators one off after an emoji ("😀🇫🇷" gives three clusters), so a
    // run of clusters made only of regional indicators counts as one flag per pair.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int clusters = 0;
    qsizetype indicatorRun = 0;
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end > 0; end = finder.toNextBoundary()) {
        const qsizetype indicators = regionalIndicators(QStringView(text).mid(start, end - start));
        if (indicators > 0) {
            indicatorRun += indicators;
        } else {
            clusters += int((indicatorRun + 1) / 2) + 1;
            indicatorRun = 0;
        }
        start = end;
    }
    return clusters + int((indicatorRun + 1) / 2);
}
