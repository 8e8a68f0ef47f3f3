#include "desktop/Permissions.h"
#include "audio/DeviceChoice.h"
#include "audio/SoundServer.h"
#include "support/PulseTestDaemon.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <memory>

namespace {

bool canRecordMic(const SoundServer &server)
{
    return DeviceChoice::choose(server.state(), DeviceChoice::Purpose::Microphone, {}).has_value();
}

bool canRecordOutput(const SoundServer &server)
{
    return DeviceChoice::choose(server.state(), DeviceChoice::Purpose::ComputerAudio, {}).has_value();
}

bool writeScript(const QString &path, const QByteArray &body)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write("#!/bin/sh\n" + body);
    f.close();
    return f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Sets PATH for its lifetime.
struct PathOverride {
    QByteArray previous = qgetenv("PATH");
    explicit PathOverride(const QString &path) { qputenv("PATH", path.toLocal8Bit()); }
    ~PathOverride() { qputenv("PATH", previous); }
};

} // namespace

class TestPermissions : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void microphoneAccessFollowsTheSoundServer_data();
    void microphoneAccessFollowsTheSoundServer();
    void requestMicAnswersOnceOnTheMainThread();
    void accessFollowsTheServersSources_data();
    void accessFollowsTheServersSources();
    void accessFollowsChangesAndALostServer();
    void theSharedQueriesSeeTheTestServer();
    void soundSettingsAreTheFirstFound_data();
    void soundSettingsAreTheFirstFound();
    void relaunchHandsThePathOverUntouched_data();
    void relaunchHandsThePathOverUntouched();
};

void TestPermissions::init()
{
    if (!qEnvironmentVariableIsSet("TOVRIN_TEST_ENV"))
        QSKIP("needs the sound server of scripts/test-env.sh");
}

void TestPermissions::microphoneAccessFollowsTheSoundServer_data()
{
    QTest::addColumn<bool>("serverThere");
    QTest::newRow("server accepts us") << true;
    QTest::newRow("no server") << false;
}

void TestPermissions::microphoneAccessFollowsTheSoundServer()
{
    QFETCH(bool, serverThere);
    QTemporaryDir empty;
    std::optional<PulseServerOverride> nowhere;
    if (!serverThere)
        nowhere.emplace(("unix:" + empty.path() + "/no-such-socket").toUtf8());

    struct Answers {
        std::atomic<int> count{0};
        std::atomic<bool> granted{false};
    };
    auto answers = std::make_shared<Answers>();
    Permissions::requestMicrophoneAccess(std::make_shared<SoundServer>(), [answers](bool granted) {
        answers->granted = granted;
        ++answers->count;
    });
    QTRY_COMPARE_WITH_TIMEOUT(answers->count.load(), 1, 10000);
    QCOMPARE(answers->granted.load(), serverThere);
    // Once the request's work is done, no second answer comes.
    QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
    QCOMPARE(answers->count.load(), 1);
}

void TestPermissions::requestMicAnswersOnceOnTheMainThread()
{
    int calls = 0;
    bool granted = false;
    bool onMain = false;
    Permissions::requestMic([&](bool g) {
        ++calls;
        granted = g;
        onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
    });
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 10000);
    QVERIFY(granted);
    QVERIFY(onMain);
    QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
    QTest::qWait(50);
    QCOMPARE(calls, 1);
}

void TestPermissions::accessFollowsTheServersSources_data()
{
    QTest::addColumn<QStringList>("modules"); // "name args..." per module
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("hasSource");
    QTest::addColumn<bool>("hasMonitor");
    QTest::newRow("nothing to record") << QStringList{} << true << false << false;
    // The server's stand-in default source when no input exists is no microphone.
    QTest::newRow("an output, its monitor as default source")
        << QStringList{"module-null-sink sink_name=out", "set-default-sink out", "set-default-source out.monitor"}
        << true << false << true;
    QTest::newRow("an output and a microphone")
        << QStringList{"module-null-sink sink_name=out", "module-null-sink sink_name=feed",
                       "module-remap-source source_name=mic master=feed.monitor", "set-default-sink out",
                       "set-default-source mic"}
        << true << true << true;
    QTest::newRow("no server at all") << QStringList{"kill"} << false << false << false;
}

void TestPermissions::accessFollowsTheServersSources()
{
    QFETCH(QStringList, modules);
    QFETCH(bool, connected);
    QFETCH(bool, hasSource);
    QFETCH(bool, hasMonitor);
    // PipeWire offers a dummy output whenever there is no other.
    if (PulseTestDaemon::isPipeWire() && modules.isEmpty())
        hasMonitor = true;

    PulseTestDaemon daemon;
    QVERIFY(daemon.start());
    for (const QString &m : modules) {
        QStringList parts = m.split(' ');
        const QString name = parts.takeFirst();
        if (name == "kill")
            daemon.kill();
        else if (name == "set-default-sink")
            QVERIFY(daemon.setDefaultSink(parts.value(0)));
        else if (name == "set-default-source")
            QVERIFY(daemon.setDefaultSource(parts.value(0)));
        else
            QVERIFY(daemon.loadModule(name, parts) >= 0);
    }
    SoundServer watch;
    // Unanswered only while connecting.
    QTRY_VERIFY(watch.state().answered);
    QTRY_COMPARE(canRecordMic(watch), hasSource);
    QTRY_COMPARE(canRecordOutput(watch), hasMonitor);
    QCOMPARE(watch.state().connected, connected);
}

void TestPermissions::accessFollowsChangesAndALostServer()
{
    PulseTestDaemon daemon;
    QVERIFY(daemon.start());
    SoundServer watch;
    QTRY_VERIFY(watch.state().connected);
    if (!PulseTestDaemon::isPipeWire()) // which offers a dummy output whenever there is no other
        QVERIFY(!canRecordOutput(watch));

    QVERIFY(daemon.loadModule("module-null-sink", {"sink_name=late"}) >= 0);
    QVERIFY(daemon.setDefaultSink("late"));
    QTRY_COMPARE(watch.state().defaultSink, QStringLiteral("late"));
    QVERIFY(canRecordOutput(watch));

    daemon.kill();
    QTRY_VERIFY(!watch.state().connected);
    QVERIFY(watch.state().answered);
    QVERIFY(!canRecordOutput(watch));

    // A server that comes back (here: the test environment's own) is found again.
    qunsetenv("PULSE_SERVER");
    QTRY_VERIFY_WITH_TIMEOUT(watch.state().connected, 10000);
    QTRY_VERIFY(canRecordOutput(watch));
}

void TestPermissions::theSharedQueriesSeeTheTestServer()
{
    // The test environment's server has a default sink and a microphone.
    QTRY_VERIFY(Permissions::micGranted());
    QVERIFY(!Permissions::micDenied());
    QTRY_VERIFY(Permissions::screenGranted());
    Permissions::requestScreen();
    QVERIFY(Permissions::screenGranted());
}

void TestPermissions::soundSettingsAreTheFirstFound_data()
{
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QStringList>("started"); // program name, then its arguments
    QTest::newRow("all three") << QStringList{"gnome-control-center", "systemsettings", "pavucontrol"}
                               << QStringList{"gnome-control-center", "sound"};
    QTest::newRow("Plasma") << QStringList{"systemsettings", "pavucontrol"}
                            << QStringList{"systemsettings", "kcm_pulseaudio"};
    QTest::newRow("only the mixer") << QStringList{"pavucontrol"} << QStringList{"pavucontrol"};
    QTest::newRow("none") << QStringList{} << QStringList{};
}

void TestPermissions::soundSettingsAreTheFirstFound()
{
    QFETCH(QStringList, installed);
    QFETCH(QStringList, started);

    QTemporaryDir bin;
    const QString log = bin.filePath("started.log");
    for (const QString &name : installed)
        QVERIFY(writeScript(bin.filePath(name), "printf '%s' \"${0##*/}\" >> '" + log.toLocal8Bit() +
                                                    "'\nfor a; do printf ' %s' \"$a\" >> '" + log.toLocal8Bit() +
                                                    "'; done\necho >> '" + log.toLocal8Bit() + "'\n"));
    PathOverride path(bin.path());

    QStringList command = Permissions::soundSettingsCommand();
    if (!command.isEmpty())
        command[0] = QFileInfo(command[0]).fileName();
    QCOMPARE(command, started);

    Permissions::openMicSettings();
    Permissions::openScreenSettings();
    if (started.isEmpty()) {
        QTest::qWait(200);
        QVERIFY(!QFile::exists(log)); // nothing to start is not an error
        return;
    }
    const QByteArray line = started.join(' ').toLocal8Bit() + '\n';
    QTRY_COMPARE(readAll(log), line + line);
}

void TestPermissions::relaunchHandsThePathOverUntouched_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("name");
    QTest::newRow("spaces") << "Tovrin folder"
                            << "tovrin app";
    QTest::newRow("quotes") << "it's \"here\""
                            << "to'vr\"in";
    QTest::newRow("dollars and commands") << "$HOME `touch pwned-a`"
                                          << "$(touch pwned-b) ${PATH}";
    QTest::newRow("a leading dash") << "-n"
                                    << "-e tovrin";
}

void TestPermissions::relaunchHandsThePathOverUntouched()
{
    QFETCH(QString, folder);
    QFETCH(QString, name);

    QTemporaryDir root;
    QVERIFY(QDir(root.path()).mkpath(folder));
    const QString executable = root.path() + '/' + folder + '/' + name;
    const QString marker = root.filePath("started");
    QVERIFY(writeScript(executable, "printf '%s' \"$0\" > '" + marker.toLocal8Bit() + "'\n"));

    const QString cwd = QDir::currentPath();
    QDir::setCurrent(root.path());
    const bool started = Permissions::startRelaunch(executable);
    QDir::setCurrent(cwd);
    QVERIFY(started);

    // A second later the same program runs, with its own path as $0.
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromLocal8Bit(readAll(marker)), executable, 10000);
    QVERIFY(!QFile::exists(root.filePath("pwned-a")));
    QVERIFY(!QFile::exists(root.filePath("pwned-b")));
}

QTEST_GUILESS_MAIN(TestPermissions)
#include "test_permissions.moc"
