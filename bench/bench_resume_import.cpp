// Resume import of a 20-page, 100 000-character PDF made with QPdfWriter: our extraction
// (ResumeImporter::text, QtPdf page by page) against pdftotext on the same file, in one run; and
// how long the window's event loop is kept from running while a ResumeLoader reads it in the
// background (the longest gap between ticks of a 1 ms timer on the main thread).
#include "support/PdfFixture.h"
#include "ui/common/ResumeImporter.h"
#include "ui/common/ResumeLoader.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

constexpr int pageCount = 20;
constexpr int charactersPerPage = 5000;

struct Fixture {
    QTemporaryDir dir;
    QString path;
    qsizetype characters = 0;

    Fixture()
    {
        path = dir.filePath("resume.pdf");
        QStringList pages;
        const QString words = QStringLiteral("Led the rewrite of the order book, cut latency by 40 percent, mentored "
                                             "six engineers and shipped Qt desktop tools. ");
        for (int page = 0; page < pageCount; ++page) {
            QString text;
            QString line;
            while (text.size() + line.size() < charactersPerPage) {
                const qsizetype at = (text.size() + line.size()) % 17; // varied, repeatable word order
                line += words.section(QLatin1Char(' '), at, at) + QLatin1Char(' ');
                if (line.size() > 85) {
                    text += line.trimmed() + QLatin1Char('\n');
                    line.clear();
                }
            }
            pages << text.trimmed();
            characters += text.size();
        }
        PdfFixture::write(path, pages);
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

void BM_ResumeImporter(benchmark::State &state)
{
    const QString path = fixture().path;
    qsizetype extracted = 0;
    for (auto _ : state) {
        const std::optional<QString> text = ResumeImporter::text(path);
        extracted = text ? text->size() : -1;
        benchmark::DoNotOptimize(extracted);
    }
    state.counters["characters"] = double(extracted);
    state.counters["written"] = double(fixture().characters);
}
BENCHMARK(BM_ResumeImporter)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Pdftotext(benchmark::State &state)
{
    const QString tool = QStandardPaths::findExecutable("pdftotext");
    if (tool.isEmpty()) {
        state.SkipWithError("pdftotext (poppler-utils) is not installed");
        return;
    }
    qsizetype extracted = 0;
    for (auto _ : state) {
        QProcess process;
        process.start(tool, {"-enc", "UTF-8", fixture().path, "-"});
        process.waitForFinished(-1);
        extracted = QString::fromUtf8(process.readAllStandardOutput()).size();
        benchmark::DoNotOptimize(extracted);
    }
    state.counters["characters"] = double(extracted);
}
BENCHMARK(BM_Pdftotext)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime(); // the work is in a child

// The time from load() to the resume arriving, and the longest the main thread's event loop went
// without running a 1 ms timer meanwhile (the window's frame budget is 16 ms).
void BM_BackgroundImportEventLoopGap(benchmark::State &state)
{
    const QUrl url = QUrl::fromLocalFile(fixture().path);
    double worstGapMs = 0;
    for (auto _ : state) {
        ResumeLoader loader;
        QEventLoop loop;
        QElapsedTimer sinceTick;
        double gapMs = 0;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(1);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            gapMs = std::max(gapMs, sinceTick.nsecsElapsed() / 1e6);
            sinceTick.restart();
        });
        QObject::connect(&loader, &ResumeLoader::loaded, &loop, &QEventLoop::quit);
        sinceTick.start();
        tick.start();
        loader.load(url);
        loop.exec();
        worstGapMs = std::max(worstGapMs, gapMs);
    }
    state.counters["max_event_loop_gap_ms"] = worstGapMs;
}
BENCHMARK(BM_BackgroundImportEventLoopGap)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // QPdfWriter needs a GUI application for its fonts; no display is needed for that.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    fixture();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
