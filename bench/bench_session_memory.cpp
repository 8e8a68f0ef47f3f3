// Ten simulated hours of talk, one committed line every 3 seconds of a stand-in clock, through the
// real stream: the transcript must stay within its ten-minute window and memory must stay flat.
// Prints lines and resident memory once per simulated hour. Read the memory figures from a build
// without sanitizers: under AddressSanitizer resident memory creeps with its own bookkeeping.
#include "support/SessionHarness.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// Freed memory would otherwise sit in the sanitizer's quarantine and look like growth.
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=0";
}
#endif

namespace {

double residentMiB()
{
    long pages = 0, resident = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void tenHoursOfLines(benchmark::State &state)
{
    constexpr int secondsPerLine = 3;
    constexpr int hours = 10;
    constexpr int linesPerHour = 3600 / secondsPerLine;

    SessionHarness h([](SessionHarness &h) { h.settings.setAutoAnswer(false); });
    if (!h.startConnected()) {
        state.SkipWithError("the interviewer's stream did not connect");
        return;
    }
    const QList<TranscriptLine> &lines = h.c().lines();

    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        double firstHourMiB = 0;
        qsizetype mostLines = 0;
        std::printf("%6s %8s %10s\n", "hour", "lines", "RSS MiB");
        for (int hour = 1; hour <= hours; ++hour) {
            for (int i = 0; i < linesPerHour; ++i) {
                h.advance(secondsPerLine);
                const QString text = QStringLiteral("line %1 of hour %2").arg(i).arg(hour);
                h.say(LoopbackSpeechService::results(text, true, true));
                if (!SessionHarness::waitFor([&] { return !lines.isEmpty() && lines.last().text == text; })) {
                    state.SkipWithError("a line was not committed");
                    return;
                }
                mostLines = std::max(mostLines, lines.size());
            }
            const double mib = residentMiB();
            if (hour == 1)
                firstHourMiB = mib;
            std::printf("%6d %8lld %10.1f\n", hour, qlonglong(lines.size()), mib);
            std::fflush(stdout);
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.counters["lines_at_end"] = double(lines.size());
        state.counters["most_lines"] = double(mostLines);
        state.counters["rss_first_hour_MiB"] = firstHourMiB;
        state.counters["rss_end_MiB"] = residentMiB();
    }
}

} // namespace

BENCHMARK(tenHoursOfLines)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// main: bench/BenchMain.cpp
