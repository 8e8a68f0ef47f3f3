// The windowed application at rest and while listening, measured from outside: the real
// program under Xvfb with a tray watcher on the bus, signed in, onboarded, overlay shown.
//  - start: process start to the tray item registered and to the overlay mapped (goal < 300 ms)
//  - RSS two seconds after start (goal < 80 MB)
//  - idle: CPU over 60 s (goal 0.0 % of a core) and the process's wake-ups per minute
//    (voluntary context switches of all its threads; goal: none from timers more than once a minute)
//  - listening with both sources for 60 s, interim results arriving every 300 ms: CPU (goal < 2 %)
// Run inside scripts/test-env.sh, from a Release build. QT_QUICK_BACKEND=software in the environment
// measures the application without Mesa's software GL, which Xvfb forces on it.
#include "support/FakeStatusNotifierWatcher.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackSpeechService.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <unistd.h>

namespace {

constexpr int measureSeconds = 60;

void serveFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool serveUntil(const std::function<bool()> &done, int ms)
{
    const QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    }
    return true;
}

// utime + stime of the whole process, in seconds.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // After the name: state is field 3, utime 14, stime 15.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

// Sum of a "Name:  value" field over all threads (or of the process, for VmRSS).
qint64 statusField(const QString &path, const QByteArray &name)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').first().toLongLong();
    return 0;
}

qint64 wakeUps(qint64 pid)
{
    qint64 total = 0;
    for (const QString &task :
         QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        total += statusField(QStringLiteral("/proc/%1/task/%2/status").arg(pid).arg(task), "voluntary_ctxt_switches");
    return total;
}

bool overlayMapped(qint64 pid)
{
    QProcess p;
    p.start(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--pid", QString::number(pid)});
    p.waitForFinished(2000);
    return p.exitCode() == 0 && !p.readAllStandardOutput().trimmed().isEmpty();
}

void BM_AppIdle(benchmark::State &state)
{
    if (qEnvironmentVariableIsEmpty("TOVRIN_TEST_X_DISPLAY")) {
        state.SkipWithError("run inside scripts/test-env.sh");
        return;
    }
    // This process's helpers (xdotool, the action argument) talk to the same display.
    qputenv("DISPLAY", qgetenv("TOVRIN_TEST_X_DISPLAY"));
    LoopbackHttpServer http(LoopbackHttpServer::Threading::OwnThread);
    http.routeJson("GET", "/stt-token", 200, R"({"token":"speech-token"})");
    http.routeJson("POST", "/usage", 200, "{}");
    LoopbackSpeechService speech;
    FakeStatusNotifierWatcher watcher;

    QTemporaryDir config;
    QDir(config.path()).mkpath(QStringLiteral("Tovrin"));
    QFile conf(config.filePath(QStringLiteral("Tovrin/Tovrin.conf")));
    conf.open(QIODevice::WriteOnly);
    conf.write("[General]\nonboarded=true\nuseMic=true\n");
    conf.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", config.path());
    env.insert("DISPLAY", qEnvironmentVariable("TOVRIN_TEST_X_DISPLAY"));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("TOVRIN_SERVER", http.url().toString());
    env.insert("TOVRIN_TOKEN", "session-token");
    env.insert("TOVRIN_SPEECH_URL", speech.url().toString());

    for (auto _ : state) {
        QProcess app;
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::ForwardedChannels);
        QElapsedTimer sinceStart;
        sinceStart.start();
        app.start(TOVRIN_BIN, QStringList{});
        if (!app.waitForStarted(5000)) {
            state.SkipWithError("tovrin did not start");
            return;
        }
        const qint64 pid = app.processId();
        double trayMs = -1, overlayMs = -1;
        serveUntil(
            [&] {
                if (trayMs < 0 && !watcher.items().isEmpty())
                    trayMs = double(sinceStart.nsecsElapsed()) / 1e6;
                if (overlayMs < 0 && overlayMapped(pid))
                    overlayMs = double(sinceStart.nsecsElapsed()) / 1e6;
                return trayMs >= 0 && overlayMs >= 0;
            },
            20000);
        serveFor(2000);
        const QString status = QStringLiteral("/proc/%1/status").arg(pid);
        const double rssMB = double(statusField(status, "VmRSS")) / 1024.0;
        // Without the shared libraries' pages (under Xvfb, Mesa's software GL is most of them).
        const double rssAnonMB = double(statusField(status, "RssAnon")) / 1024.0;

        const double idleCpu0 = cpuSeconds(pid);
        const qint64 idleWake0 = wakeUps(pid);
        serveFor(measureSeconds * 1000);
        const double idleCpu = (cpuSeconds(pid) - idleCpu0) / measureSeconds * 100.0;
        const double idleWakeUps = double(wakeUps(pid) - idleWake0) * 60.0 / measureSeconds;

        QProcess toggle;
        toggle.setProcessEnvironment(env);
        toggle.start(TOVRIN_BIN, {"--toggle-listening"});
        serveUntil([&] { return toggle.state() == QProcess::NotRunning; }, 10000);
        serveUntil([&] { return speech.openConnections() >= 2; }, 20000);
        QTimer interim;
        int n = 0;
        QObject::connect(&interim, &QTimer::timeout, [&] {
            speech.sendText(LoopbackSpeechService::results(QStringLiteral("interim words %1").arg(++n), false, false));
        });
        interim.start(300);
        const double listenCpu0 = cpuSeconds(pid);
        serveFor(measureSeconds * 1000);
        const double listenCpu = (cpuSeconds(pid) - listenCpu0) / measureSeconds * 100.0;
        interim.stop();

        ::kill(pid, SIGTERM);
        serveUntil([&] { return app.state() == QProcess::NotRunning; }, 10000);

        state.counters["start_to_tray_ms"] = trayMs;
        state.counters["start_to_overlay_ms"] = overlayMs;
        state.counters["rss_MB"] = rssMB;
        state.counters["rss_anon_MB"] = rssAnonMB;
        state.counters["idle_cpu_pct"] = idleCpu;
        state.counters["idle_wakeups_per_min"] = idleWakeUps;
        state.counters["listening_cpu_pct"] = listenCpu;
        state.counters["listening_connections"] = speech.acceptedConnections();
        state.counters["exit_code"] = app.exitCode();
    }
}

} // namespace

BENCHMARK(BM_AppIdle)->Iterations(1)->Unit(benchmark::kSecond);
