// test-locks: x11
#include "support/LoopbackHttpServer.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

// Serves the event loop (the loopback server lives on it) until `condition` or the time-out.
bool waitFor(const std::function<bool()> &condition, int timeoutMs = 15000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

bool finished(QProcess &p, int timeoutMs = 15000)
{
    return waitFor([&] { return p.state() == QProcess::NotRunning; }, timeoutMs);
}

// The real program in a private configuration: onboarded, signed in through TOVRIN_TOKEN, talking
// to the loopback product server, on the test X server.
struct Environment {
    QTemporaryDir config;
    QTemporaryDir runtime;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();

    Environment(const LoopbackHttpServer &server, bool bus)
    {
        QDir(config.path()).mkpath("Tovrin");
        QFile conf(config.filePath("Tovrin/Tovrin.conf"));
        conf.open(QIODevice::WriteOnly);
        conf.write("[General]\nonboarded=true\nuseMic=false\n");
        conf.close();
        env.insert("XDG_CONFIG_HOME", config.path());
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("DISPLAY", qEnvironmentVariable("TOVRIN_TEST_X_DISPLAY"));
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("QT_QUICK_BACKEND", "software");
        env.remove("WAYLAND_DISPLAY");
        env.insert("TOVRIN_SERVER", server.url().toString());
        env.insert("TOVRIN_TOKEN", "session-token");
        // No speech service: the streams keep retrying; usage is metered from the capture.
        env.insert("TOVRIN_SPEECH_URL", "ws://127.0.0.1:9");
        if (!bus)
            env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime.filePath("no-bus"));
    }

    void start(QProcess &p, const QStringList &args) const
    {
        p.setProcessEnvironment(env);
        p.start(TOVRIN_BIN, args);
    }

    // One run to the end; its exit code, or -1.
    int run(const QStringList &args, int timeoutMs = 15000) const
    {
        QProcess p;
        start(p, args);
        if (!finished(p, timeoutMs)) {
            p.kill();
            p.waitForFinished();
            return -1;
        }
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
};

bool instanceIsUp(bool bus, const Environment &e)
{
    if (bus)
        return QDBusConnection::sessionBus().interface()->isServiceRegistered("app.tovrin.Tovrin");
    return QFile::exists(e.runtime.filePath("tovrin.instance"));
}

} // namespace

class TestWindowedProcess : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void commandLine_data();
    void commandLine();
    void oneInstanceHandsOverAndQuitsCleanly_data();
    void oneInstanceHandsOverAndQuitsCleanly();
    void aWaylandSessionRunsThroughXWayland_data();
    void aWaylandSessionRunsThroughXWayland();
    void aChosenPlatformNeedsNoDisplay();
};

void TestWindowedProcess::init()
{
    if (!qEnvironmentVariableIsSet("TOVRIN_TEST_X_DISPLAY"))
        QSKIP("needs the X server and bus of scripts/test-env.sh");
}

void TestWindowedProcess::commandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("display");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stdoutPattern");
    QTest::addColumn<QString>("stderrPattern");

    const QString usage = "^Usage: tovrin \\[ACTION\\].*--toggle-listening.*--answer-now.*--toggle-overlay.*--clear.*"
                          "--toggle-click-through.*--version";
    QTest::newRow("--help") << QStringList{"--help"} << true << 0 << usage << "^$";
    QTest::newRow("--help without a display") << QStringList{"--help"} << false << 0 << usage << "^$";
    QTest::newRow("--version") << QStringList{"--version"} << false << 0 << "^Tovrin 0\\.1\\.0\\n$"
                               << "^$";
    QTest::newRow("no display: one line, status 1") << QStringList{} << false << 1 << "^$"
                                                    << "^tovrin: no display found[^\\n]*\\n$";
    QTest::newRow("--help with more arguments is not help") << QStringList{"--help", "x"} << false << 1 << "^$"
                                                            << "^tovrin: no display found[^\\n]*\\n$";
    QTest::newRow("--HELP is not help") << QStringList{"--HELP"} << false << 1 << "^$"
                                        << "^tovrin: no display";
}

void TestWindowedProcess::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(bool, display);
    QFETCH(int, exitCode);
    QFETCH(QString, stdoutPattern);
    QFETCH(QString, stderrPattern);

    LoopbackHttpServer server;
    Environment e(server, true);
    if (!display) {
        e.env.remove("DISPLAY");
        e.env.remove("QT_QPA_PLATFORM"); // a platform chosen by hand may need no display
    }
    QProcess p;
    e.start(p, args);
    QVERIFY(finished(p));
    QCOMPARE(p.exitCode(), exitCode);
    const QRegularExpression::PatternOption dot = QRegularExpression::DotMatchesEverythingOption;
    const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    QVERIFY2(QRegularExpression(stdoutPattern, dot).match(out).hasMatch(), qPrintable(out));
    QVERIFY2(QRegularExpression(stderrPattern, dot).match(err).hasMatch(), qPrintable(err));
}

void TestWindowedProcess::oneInstanceHandsOverAndQuitsCleanly_data()
{
    QTest::addColumn<bool>("bus");
    QTest::addColumn<int>("signal");
    QTest::newRow("session bus, SIGTERM") << true << SIGTERM;
    QTest::newRow("session bus, SIGINT") << true << SIGINT;
    QTest::newRow("no bus: local socket, SIGTERM") << false << SIGTERM;
}

void TestWindowedProcess::oneInstanceHandsOverAndQuitsCleanly()
{
    QFETCH(bool, bus);
    QFETCH(int, signal);

    LoopbackHttpServer server;
    server.routeJson("GET", "/stt-token", 200, R"({"token":"speech-token"})");
    server.routeJson("POST", "/usage", 200, "{}");
    Environment e(server, bus);

    QProcess first;
    first.setProcessChannelMode(QProcess::ForwardedChannels);
    e.start(first, {});
    QVERIFY(waitFor([&] { return instanceIsUp(bus, e); }));

    // A second start asks the first to show itself and ends; an action argument is carried out
    // by the first.
    QCOMPARE(e.run({}), 0);
    QVERIFY(first.state() == QProcess::Running);
    QCOMPARE(e.run({"--toggle-listening"}), 0);
    QVERIFY(waitFor([&] { return !server.requests("/stt-token").isEmpty(); }));
    QVERIFY(server.requests("/usage").isEmpty());

    // Listening for well over a second, then the signal: the last usage is reported on the way out.
    QTest::qWait(3000);
    ::kill(first.processId(), signal);
    QVERIFY(finished(first));
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);
    const QList<LoopbackHttpServer::Request> usage = server.requests("/usage");
    QCOMPARE(usage.size(), 1);
    const double seconds = usage.first().json().value("sttSeconds").toDouble();
    QVERIFY2(seconds >= 1.0, qPrintable(QString::number(seconds)));

    // Gone, so the next start is the first again.
    QVERIFY(waitFor([&] { return !bus || !instanceIsUp(bus, e); }));
}

void TestWindowedProcess::aWaylandSessionRunsThroughXWayland_data()
{
    QTest::addColumn<QString>("platform"); // QT_QPA_PLATFORM as the user set it; empty: not set
    QTest::addColumn<bool>("onX");
    QTest::newRow("platform left to Tovrin: xcb") << QString() << true;
    QTest::newRow("the user's choice holds") << "offscreen" << false;
}

void TestWindowedProcess::aWaylandSessionRunsThroughXWayland()
{
    QFETCH(QString, platform);
    QFETCH(bool, onX);

    LoopbackHttpServer server;
    Environment e(server, true);
    // A Wayland session with XWayland: both displays set. The Wayland socket does not exist, so a
    // start on the wayland platform would fail.
    e.env.insert("WAYLAND_DISPLAY", "tovrin-test-no-such-wayland");
    e.env.insert("XDG_SESSION_TYPE", "wayland");
    if (platform.isEmpty())
        e.env.remove("QT_QPA_PLATFORM");
    else
        e.env.insert("QT_QPA_PLATFORM", platform);

    QProcess app;
    e.start(app, {});
    QVERIFY(waitFor([&] { return instanceIsUp(true, e); }));
    const auto stop = qScopeGuard([&] {
        ::kill(app.processId(), SIGTERM);
        finished(app);
    });
    const auto windowsOnX = [&] {
        QProcess search;
        search.setProcessEnvironment(e.env);
        search.start("xdotool", {"search", "--onlyvisible", "--pid", QString::number(app.processId())});
        search.waitForFinished(5000);
        return !search.readAllStandardOutput().trimmed().isEmpty();
    };
    if (onX) {
        QVERIFY(waitFor(windowsOnX));
    } else {
        QTest::qWait(500);
        QVERIFY(!windowsOnX());
    }
    QVERIFY(app.state() == QProcess::Running);
}

// With a platform chosen by hand (offscreen here) and neither DISPLAY nor WAYLAND_DISPLAY, the
// application starts and keeps running until it is asked to quit.
void TestWindowedProcess::aChosenPlatformNeedsNoDisplay()
{
    LoopbackHttpServer server;
    Environment e(server, true);
    e.env.remove("DISPLAY");
    e.env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess p;
    e.start(p, {});
    QVERIFY(p.waitForStarted());
    QTest::qWait(2000);
    QCOMPARE(p.state(), QProcess::Running);
    p.terminate();
    QVERIFY(finished(p));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QVERIFY2(!p.readAllStandardError().contains("no display found"), "said no display");
}

QTEST_GUILESS_MAIN(TestWindowedProcess)
#include "test_windowed_process.moc"
