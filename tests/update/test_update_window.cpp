// test-locks: x11
// A full update of the real application under a real X server, from a bundle in a temporary home
// to a second build of it that reports a higher version.
#include "UpdateFixture.h"
#include "ZipFixture.h"
#include "support/LoopbackHttpServer.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace UpdateFixture;

namespace {

QByteArray xdotool(const QStringList &arguments)
{
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", qEnvironmentVariable("TOVRIN_TEST_X_DISPLAY"));
    tool.setProcessEnvironment(environment);
    tool.start("xdotool", arguments);
    tool.waitForFinished(10000);
    return tool.readAllStandardOutput().trimmed();
}

bool bundleAround(const QString &root, const QString &executable, const QByteArray &version)
{
    return QDir().mkpath(root + "/bin") && QFile::copy(executable, root + "/bin/tovrin") && markBundle(root, version) &&
           QFile::setPermissions(root + "/bin/tovrin", QFile::permissions(executable)) &&
           writeFile(root + "/share/applications/app.tovrin.Tovrin.desktop", "[Desktop Entry]\nName=Tovrin\n");
}

// The prompt: the visible dialog window of process `pid` titled "Tovrin" (the first-start window
// has that title too).
QByteArray promptOf(const QString &pid)
{
    for (const QByteArray &window :
         xdotool({"search", "--onlyvisible", "--pid", pid, "--name", "^Tovrin$"}).split('\n')) {
        QProcess xprop;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", qEnvironmentVariable("TOVRIN_TEST_X_DISPLAY"));
        xprop.setProcessEnvironment(environment);
        xprop.start("xprop", {"-id", QString::fromLatin1(window), "_NET_WM_WINDOW_TYPE"});
        xprop.waitForFinished();
        if (!window.isEmpty() && xprop.readAllStandardOutput().contains("_NET_WM_WINDOW_TYPE_DIALOG"))
            return window;
    }
    return {};
}

// The process whose executable is `path`, or 0; a hand-over (run by the new copy's program) is
// not the application.
qint64 processRunning(const QString &path)
{
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs)) {
        QFile command("/proc/" + pid + "/cmdline");
        if (pid.toLongLong() > 0 && QFile::symLinkTarget("/proc/" + pid + "/exe") == path &&
            command.open(QIODevice::ReadOnly) && !command.readAll().split('\0').contains("--hand-over"))
            return pid.toLongLong();
    }
    return 0;
}

// Whether process `pid` runs (a zombie left for its reaper does not).
bool alive(qint64 pid)
{
    QFile status("/proc/" + QString::number(pid) + "/stat");
    return status.open(QIODevice::ReadOnly) && !status.readAll().contains(") Z ");
}

// Whether a hand-over for the bundle at `installed` runs.
bool handOverRunning(const QString &installed)
{
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs)) {
        QFile command("/proc/" + pid + "/cmdline");
        if (pid.toLongLong() <= 0 || !command.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> arguments = command.readAll().split('\0');
        if (arguments.contains("--hand-over") && arguments.contains(QFile::encodeName(installed)))
            return true;
    }
    return false;
}

} // namespace

class TestUpdateWindow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("TOVRIN_TEST_X_DISPLAY"))
            QSKIP("needs the test X server (scripts/test-env.sh)");
    }

    // The running copy shows its real prompt, a key press accepts it (Return: "Install Update" is
    // the default button), and the higher version runs from the installed path. Also on a bindfs
    // folder, a FUSE file system that refuses the exchange (two renames) and hides a removed file
    // that a process still runs.
    void updatesTheApplication_data()
    {
        QTest::addColumn<bool>("fuse");
        QTest::newRow("local folder") << false;
        QTest::newRow("FUSE folder (bindfs)") << true;
    }
    void updatesTheApplication()
    {
        QFETCH(bool, fuse);
        QTemporaryDir root;
        const QString home = root.filePath("home of \"Q\" $USER 'x'");
        const QString installed = home + "/.local/opt/Tovrin";
        const QString release = root.filePath("release");
        if (fuse) {
            if (QStandardPaths::findExecutable("bindfs").isEmpty())
                QSKIP("bindfs is not installed");
            QDir().mkpath(root.filePath("backing"));
            QDir().mkpath(home + "/.local/opt");
            if (QProcess::execute("bindfs", {root.filePath("backing"), home + "/.local/opt"}) != 0)
                QSKIP("no FUSE mount here");
        }
        const auto unmount = qScopeGuard([&] {
            if (fuse)
                QProcess::execute("fusermount", {"-u", "-z", home + "/.local/opt"});
        });
        QVERIFY(bundleAround(installed, TOVRIN_BIN, "0.1.0"));
        QVERIFY(bundleAround(release + "/Tovrin", TOVRIN_NEXT_BIN, "99.0.0"));
        QVERIFY(ZipFixture::zipFolder(release, "Tovrin", root.filePath("Tovrin.zip")));
        const QByteArray archive = readFile(root.filePath("Tovrin.zip"));
        const auto expected = snapshot(release + "/Tovrin");

        LoopbackHttpServer server;
        server.route(
            "GET", "/releases/latest.json",
            LoopbackHttpServer::Script::json(200, QJsonObject{{"version", "99.0.0"},
                                                              {"zip", "releases/Tovrin.zip"},
                                                              {"sha256", QString::fromLatin1(sha256Hex(archive))}}));
        server.route("GET", "/releases/Tovrin.zip", LoopbackHttpServer::Script::json(200, archive));

        QDir().mkpath(TOVRIN_SCREENSHOTS);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", home);
        environment.insert("XDG_DATA_HOME", home + "/.local/share");
        environment.insert("DISPLAY", qEnvironmentVariable("TOVRIN_TEST_X_DISPLAY"));
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.insert("TOVRIN_SERVER", server.url().toString());
        QProcess running;
        running.setProcessEnvironment(environment);
        running.setProcessChannelMode(QProcess::ForwardedChannels);
        running.start(installed + "/bin/tovrin", {});
        QVERIFY(running.waitForStarted());
        const QString pid = QString::number(running.processId());

        // Each look spawns xdotool and xprop, so the wait is measured in real time, not in tries.
        QByteArray window;
        QElapsedTimer waited;
        waited.start();
        while ((window = promptOf(pid)).isEmpty() && waited.elapsed() < 60000)
            QTest::qWait(100);
        QVERIFY2(!window.isEmpty(), "no update prompt within 60 s");
        QTest::qWait(300);
        QProcess::execute("import", {"-display", qEnvironmentVariable("TOVRIN_TEST_X_DISPLAY"), "-window", "root",
                                     QString(TOVRIN_SCREENSHOTS) + "/update-prompt-application.png"});
        QCOMPARE(xdotool({"getactivewindow"}), window); // the alert came to the front by itself
        xdotool({"key", "--clearmodifiers", "Return"});

        QTRY_VERIFY_WITH_TIMEOUT(running.state() == QProcess::NotRunning, 30000);
        const QString executable = installed + "/bin/tovrin";
        qint64 next = 0;
        QTRY_VERIFY_WITH_TIMEOUT((next = processRunning(executable)) != 0, 30000);
        // Ended before the next row, whose copy would otherwise hand its start to this one.
        const auto killNext = qScopeGuard([&] {
            ::kill(pid_t(next), SIGTERM);
            QTRY_VERIFY_WITH_TIMEOUT(!alive(next), 10000);
        });
        // The new copy confirmed its start: the hand-over ends without stopping it or putting the
        // old copy back, and leaves nothing to report.
        QTRY_VERIFY_WITH_TIMEOUT(!handOverRunning(installed), 40000);
        QCOMPARE(processRunning(executable), next);
        QVERIFY(!QFileInfo::exists(home + "/.local/share/Tovrin/Tovrin/update-notice.txt"));
        QCOMPARE(leftovers(home + "/.local/opt"), QStringList());
        QCOMPARE(snapshot(installed), expected);
        QProcess version;
        version.start(executable, {"--version"});
        QVERIFY(version.waitForFinished());
        QCOMPARE(version.readAllStandardOutput(), QByteArray("Tovrin 99.0.0\n"));
        QCOMPARE(server.requests("/releases/Tovrin.zip").size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestUpdateWindow)
#include "test_update_window.moc"
