// From the engine publishing a longer answer to the overlay's next frame: a 5 000- and a
// 20 000-character answer (paragraphs, bullets, a code block, bold and code spans) streamed in
// 4-character pieces from the loopback product server into the real view. Inside
// scripts/test-env.sh it runs on the real X11 path (Xvfb) with the renderer the application
// chooses there; elsewhere offscreen with the software renderer.
// Goals: median under 2 ms and p99 under 4 ms near the full length; the median near 5 000 no
// more than 1.5 times the median near 500 (the cost must not grow with the answer).
// Measure a build without sanitizers.
#include "app/CompositionRoot.h"
#include "desktop/SoftwareRenderer.h"
#include "support/SessionHarness.h"
#include "ui/overlay/OverlayPanel.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QQuickWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

QString answerOf(int length)
{
    const QString section =
        QStringLiteral("A **hash map** keeps the lookups at `O(1)` on average, which matters once the input grows.\n\n"
                       "- keep the keys small, say a `uint64_t` id\n"
                       "- size the table up front with `reserve()`\n"
                       "- watch for **clustering** with open addressing\n\n"
                       "```cpp\nstd::unordered_map<uint64_t, Item> items;\nitems.reserve(expected);\n"
                       "for (const Item &item : input)\n    items.emplace(item.id, item);\n```\n\n");
    QString answer;
    while (answer.size() < length)
        answer += section;
    answer.truncate(length);
    return answer;
}

double percentile(std::vector<double> samples, double p)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, size_t(p * double(samples.size())))];
}

constexpr int rounds = 3;

void answerChangeToFrame(benchmark::State &state)
{
    const int length = int(state.range(0));
    const QString answer = answerOf(length);
    SessionHarness h([&](SessionHarness &h) {
        LoopbackHttpServer::Script script =
            LoopbackHttpServer::Script().head(200, {{"content-type", "text/event-stream"}});
        for (int i = 0; i < length; i += 4) {
            const QJsonObject piece{{"type", "text"}, {"text", answer.mid(i, 4)}};
            script.data(QJsonDocument(piece).toJson(QJsonDocument::Compact)).delay(length > 5000 ? 2 : 6);
        }
        script.line("data: [DONE]");
        for (int round = 0; round < rounds; ++round) // one answer per round; later requests would hang
            h.http.route("POST", "/answer", script);
    });
    // An answer change waits for the next frame; changes before that frame count from the first.
    // Connected before the view exists, so the clock starts before the view's own handlers run.
    std::optional<Clock::time_point> pending;
    qsizetype pendingLength = 0;
    double pendingSync = 0;
    struct Sample {
        qsizetype length;
        double total;   // to the frame, milliseconds
        double handler; // of which the view's handlers of the change (bindings, document update)
    };
    std::vector<Sample> samples;
    Clock::time_point changeStart;
    QObject::connect(&h.c(), &SessionController::answerChanged, &h.c(), [&] {
        changeStart = Clock::now();
        if (!pending) {
            pending = changeStart;
            pendingLength = h.c().answer().size();
            pendingSync = 0;
        }
    });

    CaptureExclusion::Dependencies desktop;
    desktop.environment = QProcessEnvironment();
    OverlayPanel panel(h.c(), h.settings, CompositionRoot::captureExclusion(desktop));
    panel.showWithoutActivating();
    QQuickWindow *window = panel.window();
    QObject::connect(&h.c(), &SessionController::answerChanged, window, [&] {
        pendingSync += std::chrono::duration<double, std::milli>(Clock::now() - changeStart).count();
    });
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        if (pending) {
            samples.push_back({pendingLength,
                               std::chrono::duration<double, std::milli>(Clock::now() - *pending).count(),
                               pendingSync});
            pending.reset();
        }
    });

    for (auto _ : state) {
        h.c().clear();
        const Clock::time_point start = Clock::now();
        h.c().ask(QStringLiteral("How would you store the items?"));
        if (!SessionHarness::waitFor([&] { return !h.c().isAnswering() && !pending; }, 60000)) {
            state.SkipWithError("the answer did not finish");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (h.c().answer() != answer) {
            state.SkipWithError("the view's session got another answer");
            return;
        }
    }
    const auto band = [&](qsizetype from, qsizetype to, double Sample::*field) {
        std::vector<double> ms;
        for (const Sample &sample : samples)
            if (sample.length > from && sample.length <= to)
                ms.push_back(sample.*field);
        return ms;
    };
    if (qEnvironmentVariableIsSet("BENCH_PROFILE")) {
        for (qsizetype from = 0; from < 5000; from += 250)
            std::printf("%5lld-%5lld  median %.3f ms\n", (long long)from, (long long)(from + 250),
                        percentile(band(from, from + 250, &Sample::total), 0.5));
    }
    const std::vector<double> near500 = band(250, 500, &Sample::total);
    const std::vector<double> near5000 = band(length - 500, length, &Sample::total);
    std::vector<double> all;
    for (const Sample &sample : samples)
        all.push_back(sample.total);
    state.counters["frames"] = double(samples.size());
    state.counters["software_renderer"] =
        window->rendererInterface()->graphicsApi() == QSGRendererInterface::Software ? 1 : 0;
    state.counters["median_ms"] = percentile(near5000, 0.5);
    state.counters["p99_ms"] = percentile(near5000, 0.99);
    state.counters["median_500_ms"] = percentile(near500, 0.5);
    state.counters["ratio_5000_to_500"] = percentile(near5000, 0.5) / std::max(1e-9, percentile(near500, 0.5));
    state.counters["handler_500_ms"] = percentile(band(250, 500, &Sample::handler), 0.5);
    state.counters["handler_5000_ms"] = percentile(band(4500, 5000, &Sample::handler), 0.5);
    state.counters["median_2500_ms"] = percentile(band(2250, 2500, &Sample::total), 0.5);
    state.counters["all_median_ms"] = percentile(all, 0.5);
    state.counters["all_p99_ms"] = percentile(all, 0.99);
}

} // namespace

BENCHMARK(answerChangeToFrame)->Arg(5000)->Arg(20000)->Iterations(rounds)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsEmpty("TOVRIN_TEST_X_DISPLAY")) {
        qputenv("DISPLAY", qgetenv("TOVRIN_TEST_X_DISPLAY"));
        qputenv("QT_QPA_PLATFORM", "xcb");
        if (SoftwareRenderer::preferred()) // as the application chooses
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QT_QUICK_BACKEND", "software");
    }
    // The offscreen platform paces frames with a 5 ms timer of its own (no display to sync to);
    // without it the figure is the view's work. BENCH_UPDATE_IDLE_MS puts a pace back.
    qputenv("QT_QPA_UPDATE_IDLE_TIME",
            qEnvironmentVariableIsSet("BENCH_UPDATE_IDLE_MS") ? qgetenv("BENCH_UPDATE_IDLE_MS") : QByteArray("0"));
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
