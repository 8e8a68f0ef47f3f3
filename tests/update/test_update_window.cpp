// test-locks: x11
// A full update under a real X server: a program running the real Updater from a bundle shows its
// real prompt, a real key press accepts it, and the higher version runs from the same path.
#include "UpdateFixture.h"
#include "ZipFixture.h"
#include "support/LoopbackHttpServer.h"

#include <QProcess>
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

bool makeProbeBundle(const QString &root, const QString &probe)
{
    return QDir().mkpath(root + "/bin") && QFile::copy(probe, root + "/bin/tovrin") &&
           QFile::setPermissions(root + "/bin/tovrin", QFile::permissions(probe)) &&
           writeFile(root + "/share/applications/app.tovrin.Tovrin.desktop", "[Desktop Entry]\nName=Tovrin\n");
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

    void updatesTheRunningCopy()
    {
        QTemporaryDir root;
        const QString home = root.filePath("home of \"Q\" $USER 'x'");
        const QString installed = home + "/.local/opt/Tovrin";
        const QString release = root.filePath("release");
        QVERIFY(makeProbeBundle(installed, TOVRIN_UPDATE_PROBE));
        QVERIFY(makeProbeBundle(release + "/Tovrin", TOVRIN_UPDATE_PROBE_NEXT));
        QVERIFY(ZipFixture::zipFolder(release, "Tovrin", root.filePath("Tovrin.zip")));
        const QByteArray archive = readFile(root.filePath("Tovrin.zip"));
        const auto expected = snapshot(release + "/Tovrin");

        LoopbackHttpServer server;
        server.route(
            "GET", "/releases/latest.json",
            LoopbackHttpServer::Script::json(200, QJsonObject{{"version", "99.0.0"},
                                                              {"zip", "releases/Tovrin.zip"},
                                                              {"sha256", QString::fromLatin1(sha256Hex(archive))},
                                                              {"notes", "A test release."}}));
        server.route("GET", "/releases/Tovrin.zip", LoopbackHttpServer::Script::json(200, archive));

        const QString log = root.filePath("probe.log");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", home);
        environment.insert("DISPLAY", qEnvironmentVariable("TOVRIN_TEST_X_DISPLAY"));
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.insert("TOVRIN_SERVER", server.url().toString());
        environment.insert("TOVRIN_PROBE_LOG", log);
        QProcess running;
        running.setProcessEnvironment(environment);
        running.setProcessChannelMode(QProcess::ForwardedChannels);
        running.start(installed + "/bin/tovrin", {});
        QVERIFY(running.waitForStarted());
        const QString pid = QString::number(running.processId());

        QByteArray window;
        QTRY_VERIFY2_WITH_TIMEOUT(!(window = xdotool({"search", "--onlyvisible", "--pid", pid})).isEmpty(),
                                  qPrintable(QString("no prompt; probe log: %1; requests: %2")
                                                 .arg(QString::fromUtf8(readFile(log)))
                                                 .arg(server.requests().size())),
                                  20000);
        window = window.split('\n').first();
        QTest::qWait(300);
        QDir().mkpath(TOVRIN_SCREENSHOTS);
        QProcess::execute("import", {"-display", qEnvironmentVariable("TOVRIN_TEST_X_DISPLAY"), "-window", "root",
                                     QString(TOVRIN_SCREENSHOTS) + "/update-prompt.png"});
        xdotool({"windowactivate", "--sync", QString::fromLatin1(window)});
        xdotool({"key", "--clearmodifiers", "Return"});

        QTRY_VERIFY_WITH_TIMEOUT(running.state() == QProcess::NotRunning, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(readFile(log).split('\n').size() >= 3, 20000); // two lines and the end
        const QList<QByteArray> lines = readFile(log).trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[0].startsWith("0.1.0 " + pid.toLatin1() + " "));
        const QList<QByteArray> next = lines[1].split(' ');
        QCOMPARE(next.value(0), QByteArray("99.0.0"));
        const QByteArray executable = QFile::encodeName(installed + "/bin/tovrin");
        QCOMPARE(lines[1].mid(next[0].size() + next[1].size() + 2), executable);
        QCOMPARE(QFile::encodeName(QFile::symLinkTarget("/proc/" + next[1] + "/exe")), executable);

        QTRY_COMPARE_WITH_TIMEOUT(leftovers(home + "/.local/opt"), QStringList(), 5000);
        QCOMPARE(snapshot(installed), expected);
        QCOMPARE(server.requests("/releases/Tovrin.zip").size(), 1);
        ::kill(next[1].toInt(), SIGTERM);
    }
};

QTEST_GUILESS_MAIN(TestUpdateWindow)
#include "test_update_window.moc"
