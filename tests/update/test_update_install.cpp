// Installs against the loopback server: real archives, the real tovrin binary as the hand-over
// process, fixture bundles whose program is a shell script, and a real child process standing in
// for the running application.
#include "MinisignFixture.h"
#include "UpdateFixture.h"
#include "ZipFixture.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestUtil.h"
#include "update/HandOverLock.h"
#include "update/InstallPlan.h"
#include "update/Updater.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <QStandardPaths>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>

using namespace UpdateFixture;
using Script = LoopbackHttpServer::Script;

namespace {

// True when the file system holding `folder` refuses to exchange two folders in it.
bool refusesExchange(const QString &folder)
{
    const QByteArray a = QFile::encodeName(folder + "/probe-a"), b = QFile::encodeName(folder + "/probe-b");
    ::mkdir(a.constData(), 0700);
    ::mkdir(b.constData(), 0700);
    const bool refused = ::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE) != 0 &&
                         errno == EINVAL;
    ::rmdir(a.constData());
    ::rmdir(b.constData());
    return refused;
}

// The installed copy in a folder whose name has spaces, quotes and "$", a release archive built
// from a second bundle, and the environment the install script inherits.
struct Stage {
    QTemporaryDir root;
    QString folder = root.filePath(awkwardName());
    QString installed = folder + "/Tovrin";
    QString source = root.filePath("release");
    QString marker = root.filePath("relaunched");
    QString notice = root.filePath("state/update-notice.txt");
    QByteArray archive;
    // The folder is a bindfs view of another: a FUSE file system without the atomic exchange.
    bool mounted = false;

    enum class FileSystem { Local, WithoutExchange };

    explicit Stage(FileSystem fileSystem = FileSystem::Local)
    {
        QDir().mkpath(folder);
        if (fileSystem == FileSystem::WithoutExchange && !QStandardPaths::findExecutable("bindfs").isEmpty()) {
            const QString backing = root.filePath("backing");
            QDir().mkpath(backing);
            mounted = QProcess::execute("bindfs", {backing, folder}) == 0;
            if (mounted && !refusesExchange(folder)) {
                unmount();
                qWarning("bindfs here exchanges folders atomically");
            }
        }
        makeBundle(installed, "old");
        makeBundle(source + "/Tovrin", "new", "9.0");
        qputenv("TOVRIN_TEST_MARKER", QFile::encodeName(marker));
    }
    ~Stage() { unmount(); }

    void unmount()
    {
        if (mounted)
            QProcess::execute("fusermount", {"-u", "-z", folder});
        mounted = false;
    }

    // The updater's view of the world: the stand-in is the running copy of the installed bundle.
    Updater::Dependencies dependencies(StandIn &app, const QString &key = {}, int confirmTimeoutMs = 30000,
                                       std::function<void()> beforeQuit = {})
    {
        return {[this] { return installed + "/bin/tovrin"; },
                [&app] { return app.pid(); },
                [&app, beforeQuit] {
                    if (beforeQuit)
                        beforeQuit();
                    app.quit();
                },
                key,
                TOVRIN_BIN,
                notice,
                confirmTimeoutMs};
    }

    QByteArray relaunched(const QByteArray &tag) const { return tag + " " + QFile::encodeName(installed) + "/bin/tovrin\n"; }

    // Zips `top` (a folder below `source`) into bytes.
    QByteArray zip(const QString &top = "Tovrin", const QStringList &options = {})
    {
        const QString path = root.filePath("made.zip");
        QFile::remove(path);
        QProcess zip;
        zip.setWorkingDirectory(source);
        zip.start("zip", QStringList{"-qry", "-X"} + options + QStringList{path, top});
        zip.waitForFinished();
        return readFile(path);
    }
};

Release releaseFor(const QByteArray &archive, const QString &zip = "releases/Tovrin.zip")
{
    return {"9.0", zip, QString::fromLatin1(sha256Hex(archive)), std::nullopt, std::nullopt};
}

// What the next start from `bundle` tells the user: its tidying at start, then the notice the
// updater reports (empty: nothing).
QString toldAtNextStart(Stage &stage, const QString &bundle)
{
    Updater::recoverInterruptedInstall(bundle, stage.notice);
    LoopbackHttpServer server; // answers the start's check: no release
    qputenv("TOVRIN_SERVER", server.url().toEncoded());
    StandIn next;
    Updater restarted(stage.dependencies(next));
    QSignalSpy reported(&restarted, &Updater::handOverReported);
    restarted.startChecking();
    QTest::qWait(100);
    return reported.isEmpty() ? QString() : reported[0][0].toString();
}

// The hand-over process working on `staging`'s folder, or 0.
qint64 handOverProcess(const QString &folder)
{
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs)) {
        const QByteArray command = readFile("/proc/" + pid + "/cmdline");
        if (pid.toLongLong() > 0 && command.contains("--hand-over") && command.contains(QFile::encodeName(folder)))
            return pid.toLongLong();
    }
    return 0;
}

} // namespace

class TestUpdateInstall : public QObject {
    Q_OBJECT

    QByteArray m_path = qgetenv("PATH");

private Q_SLOTS:
    void init()
    {
        qputenv("PATH", m_path);
        qunsetenv("TOVRIN_TEST_KILL_PARENT");
        qunsetenv("TOVRIN_TEST_SIGNAL_PARENT");
    }

    // From the offer of a check: the new copy runs from the same path, the old one was asked to
    // quit, and neither the staging folder nor the backup is left.
    void succeeds_data()
    {
        QTest::addColumn<bool>("withSignature");
        QTest::newRow("digest in upper case") << false;
        QTest::newRow("signed release, build with a key") << true;
    }
    void succeeds()
    {
        QFETCH(bool, withSignature);
        Stage stage;
        LoopbackHttpServer server;
        qputenv("TOVRIN_SERVER", server.url().toEncoded());
        const QByteArray archive = stage.zip();
        QJsonObject manifest{{"version", "9.0"},
                             {"zip", "releases/Tovrin.zip"},
                             {"sha256", QString::fromLatin1(sha256Hex(archive)).toUpper()}};
        MinisignFixture keys;
        if (withSignature) {
            QVERIFY(keys.ok());
            writeFile(stage.root.filePath("withSignature.zip"), archive);
            manifest.insert("signature", keys.sign(stage.root.filePath("withSignature.zip"), false, "Tovrin 9.0"));
        }
        server.route("GET", "/releases/latest.json", Script::json(200, manifest));
        server.route("GET", "/releases/Tovrin.zip", Script::json(200, archive, {{"content-type", "application/zip"}}));
        const auto expected = snapshot(stage.source + "/Tovrin");

        StandIn app;
        Updater updater(stage.dependencies(app, withSignature ? keys.publicKeyLine() : QString()));
        int offers = 0;
        QObject::connect(&updater, &Updater::updateAvailable, [&](const Release &release) {
            ++offers;
            updater.install(release);
        });
        updater.check(false);

        QTRY_VERIFY_WITH_TIMEOUT(!app.running(), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(readFile(stage.marker), stage.relaunched("new"), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(leftovers(stage.folder), QStringList(), 5000);
        QCOMPARE(snapshot(stage.installed), expected);
        QCOMPARE(offers, 1);
        // The new copy starts with every standard signal at its default, none ignored (glibc keeps
        // two real-time signals of its own, above 31).
        const QByteArray ignored = readFile(stage.marker + ".signals").trimmed();
        QVERIFY2(ignored.startsWith("SigIgn:"), ignored.constData());
        QCOMPARE(ignored.mid(7).trimmed().toULongLong(nullptr, 16) & 0x7fffffffULL, 0ULL);
        QVERIFY(!QFileInfo::exists(stage.notice));
        QCOMPARE(server.requests("/releases/Tovrin.zip").size(), 1);
    }

    void zipAddress_data()
    {
        QTest::addColumn<QByteArray>("base");
        QTest::addColumn<QString>("zip");
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("relative to a bare server")
            << QByteArray() << "releases/Tovrin.zip" << QByteArray("/releases/Tovrin.zip");
        QTest::newRow("relative to a base with a folder")
            << QByteArray("/base/") << "files/T.zip" << QByteArray("/base/files/T.zip");
        QTest::newRow("relative, base without a slash")
            << QByteArray("/base") << "files/T.zip" << QByteArray("/files/T.zip");
        QTest::newRow("rooted path") << QByteArray("/base/") << "/dl/T.zip" << QByteArray("/dl/T.zip");
        QTest::newRow("absolute address unchanged")
            << QByteArray("/base/") << "<server>/abs/T.zip" << QByteArray("/abs/T.zip");
    }
    void zipAddress()
    {
        QFETCH(QByteArray, base);
        QFETCH(QString, zip);
        QFETCH(QByteArray, path);
        Stage stage;
        LoopbackHttpServer server;
        qputenv("TOVRIN_SERVER", server.url().toEncoded() + base);
        server.route("GET", path, Script::json(200, QByteArray("not the archive")));
        StandIn app;
        Updater updater(stage.dependencies(app));
        Release release = releaseFor("the archive", zip.replace("<server>", server.url().toString()));
        const auto result = TestUtil::await(updater.install(release));
        QVERIFY(result && !result->ok());
        QCOMPARE(result->error().errorDescription(), QStringLiteral("The download was damaged. Try again later."));
        QCOMPARE(server.requests(path).size(), 1);
    }

    // A fault at each step before the hand-over: the installed bundle is untouched byte for byte,
    // nothing is left beside it, nothing escaped, and the application keeps running.
    void faultsLeaveBundleIntact_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("message"); // "*": the transport's own description
        QTest::newRow("download cut off") << "cut"
                                          << "*";
        QTest::newRow("wrong digest") << "digest"
                                      << "The download was damaged. Try again later.";
        QTest::newRow("not a zip archive") << "garbage"
                                           << "Couldn't unpack the update.";
        QTest::newRow("damaged member (CRC)") << "crc"
                                              << "Couldn't unpack the update.";
        QTest::newRow("no top folder") << "other-top"
                                       << "The update was incomplete.";
        QTest::newRow("top folder without bin/tovrin") << "no-executable"
                                                       << "The update was incomplete.";
        QTest::newRow("entry with ..") << "dotdot"
                                       << "Couldn't unpack the update.";
        QTest::newRow("absolute entry") << "absolute"
                                        << "Couldn't unpack the update.";
        QTest::newRow("symlink escaping the bundle") << "symlink"
                                                     << "Couldn't unpack the update.";
        QTest::newRow("bad signature") << "bad-signature"
                                       << "The update's signature is not valid.";
        QTest::newRow("missing signature") << "no-signature"
                                           << "The update's signature is not valid.";
        QTest::newRow("bad link") << "link"
                                  << "Bad update link.";
        QTest::newRow("link through a \".\" component") << "dot-link"
                                                      << "Couldn't unpack the update.";
        QTest::newRow("bundle folder read-only")
            << "read-only" << "This copy of Tovrin can't update itself; download the new version from <server>.";
        QTest::newRow("new program fails its check (127)")
            << "check-fails" << "Tovrin 9.0 couldn't start on this computer, so Tovrin kept version 0.1.0.";
        QTest::newRow("same version") << "same-version"
                                      << "Tovrin 0.1.0 is not newer than this copy (0.1.0), so it was not installed.";
        QTest::newRow("older version") << "older-version"
                                       << "Tovrin 0.0.9 is not newer than this copy (0.1.0), so it was not installed.";
        QTest::newRow("old archive under a newer manifest")
            << "old-archive" << "The update's contents are not Tovrin 9.0, so it was not installed.";
        QTest::newRow("validly signed old release") << "old-signature"
                                                    << "The update's signature is not valid.";
    }
    void faultsLeaveBundleIntact()
    {
        QFETCH(QString, fault);
        QFETCH(QString, message);
        Stage stage;
        LoopbackHttpServer server;
        qputenv("TOVRIN_SERVER", server.url().toEncoded());
        QByteArray archive = stage.zip();
        Release release = releaseFor(archive);
        QString key;
        MinisignFixture keys;
        const QString outside = stage.root.filePath("escaped");

        if (fault == "cut") {
            server.route(
                "GET", "/releases/Tovrin.zip",
                Script()
                    .raw("HTTP/1.1 200 OK\r\ncontent-length: " + QByteArray::number(archive.size()) + "\r\n\r\n")
                    .raw(archive.left(archive.size() / 2))
                    .cut());
        } else {
            if (fault == "digest") {
                release.sha256 = QString::fromLatin1(sha256Hex(archive + "x"));
            } else if (fault == "garbage") {
                archive = "<html>not found</html>";
            } else if (fault == "crc") {
                archive = stage.zip("Tovrin", {"-0"}); // stored, so the member's bytes appear as they are
                const qsizetype at = archive.indexOf(QByteArray("new").repeated(100));
                QVERIFY(at > 0);
                archive[at + 50] = 'X';
            } else if (fault == "other-top") {
                QVERIFY(QDir().rename(stage.source + "/Tovrin", stage.source + "/Other"));
                archive = stage.zip("Other");
            } else if (fault == "no-executable") {
                QVERIFY(QFile::remove(stage.source + "/Tovrin/bin/tovrin"));
                archive = stage.zip();
            } else if (fault == "dotdot" || fault == "absolute") {
                const QString name = fault == "dotdot" ? "Tovrin/../../../escaped" : outside;
                QVERIFY(ZipFixture::craft(stage.root.filePath("crafted.zip"),
                                          {{"Tovrin/bin/tovrin", "#!/bin/sh\n"}, {name, "gotcha"}}));
                archive = readFile(stage.root.filePath("crafted.zip"));
            } else if (fault == "symlink") {
                QVERIFY(QFile::link(outside, stage.source + "/Tovrin/share/tovrin/link"));
                QVERIFY(QFile::remove(stage.source + "/Tovrin/share/tovrin/link"));
                QVERIFY(QFile::link("../../../../escaped", stage.source + "/Tovrin/share/tovrin/link"));
                archive = stage.zip();
            } else if (fault == "bad-signature" || fault == "no-signature") {
                QVERIFY(keys.ok());
                key = keys.publicKeyLine();
                if (fault == "bad-signature") {
                    writeFile(stage.root.filePath("other.zip"), archive + "tail");
                    release.signature = keys.sign(stage.root.filePath("other.zip"));
                }
            } else if (fault == "link") {
                release.zip = "http://[::1";
            } else if (fault == "dot-link") {
                QVERIFY(ZipFixture::craft(stage.root.filePath("crafted.zip"),
                                          {{"Tovrin/bin/tovrin", "#!/bin/sh\n"}, {"Tovrin/./up", {}, ".."}}));
                archive = readFile(stage.root.filePath("crafted.zip"));
            } else if (fault == "check-fails") {
                QVERIFY(makeBundle(stage.root.filePath("failing/Tovrin"), "new", "9.0", {}, 127));
                QVERIFY(ZipFixture::zipFolder(stage.root.filePath("failing"), "Tovrin", stage.root.filePath("f.zip")));
                archive = readFile(stage.root.filePath("f.zip"));
            } else if (fault == "same-version" || fault == "older-version") {
                release.version = fault == "same-version" ? "0.1.0" : "0.0.9";
            } else if (fault == "old-archive") {
                QVERIFY(markBundle(stage.source + "/Tovrin", "8.0"));
                archive = stage.zip();
            } else if (fault == "old-signature") {
                QVERIFY(keys.ok());
                key = keys.publicKeyLine();
                writeFile(stage.root.filePath("signed.zip"), archive);
                release.signature = keys.sign(stage.root.filePath("signed.zip"), false, "Tovrin 8.0");
            }
            if (fault != "digest")
                release.sha256 = QString::fromLatin1(sha256Hex(archive));
            server.route("GET", "/releases/Tovrin.zip", Script::json(200, archive));
        }
        if (fault == "read-only")
            setImmutable(stage.folder, true);
        const auto unlock = qScopeGuard([&] { setImmutable(stage.folder, false); });

        const auto before = snapshot(stage.installed);
        StandIn app;
        Updater updater(stage.dependencies(app, key));
        const auto result = TestUtil::await(updater.install(release));
        QVERIFY(result);
        QVERIFY(!result->ok());
        if (message == "*")
            QVERIFY(!result->error().errorDescription().isEmpty());
        else
            QCOMPARE(result->error().errorDescription(), QString(message).replace("<server>", server.url().toString()));

        QTest::qWait(300); // a script started by mistake would be at work by now
        QCOMPARE(snapshot(stage.installed), before);
        QCOMPARE(leftovers(stage.folder), QStringList());
        QCOMPARE(QDir(stage.folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{"Tovrin"});
        QVERIFY(!QFileInfo::exists(outside));
        QVERIFY(app.running());
        QVERIFY(!QFileInfo::exists(stage.marker));
    }

    // A copy under /usr is the package manager's: refused before anything is fetched or written.
    void packageManagedCopy()
    {
        LoopbackHttpServer server;
        qputenv("TOVRIN_SERVER", server.url().toEncoded());
        StandIn app;
        Updater updater({[] { return QStringLiteral("/usr/bin/tovrin"); },
                         [&] { return app.pid(); },
                         [&] { app.quit(); },
                         {}});
        const auto result = TestUtil::await(updater.install(releaseFor("archive")));
        QVERIFY(result && !result->ok());
        QCOMPARE(result->error().errorDescription(),
                 QStringLiteral("Tovrin was installed by your package manager; update it there."));
        QVERIFY(server.requests().isEmpty());
        QVERIFY(app.running());
    }

    // A folder that is not a marked bundle (an install under a prefix, with the user's other files
    // beside bin/tovrin) is never replaced: nothing is fetched, every file survives.
    void nonBundleFolderSurvives()
    {
        QTemporaryDir root;
        const QString prefix = root.filePath(".local");
        QVERIFY(writeFile(prefix + "/bin/tovrin", "#!/bin/sh\n", true));
        QVERIFY(writeFile(prefix + "/share/keyrings/login.keyring", "secret"));
        QVERIFY(writeFile(prefix + "/lib/other-app/data", "theirs"));
        const auto before = snapshot(prefix);
        LoopbackHttpServer server;
        qputenv("TOVRIN_SERVER", server.url().toEncoded());
        StandIn app;
        Updater updater({[&] { return prefix + "/bin/tovrin"; }, [&] { return app.pid(); }, [&] { app.quit(); }, {},
                         TOVRIN_BIN, root.filePath("notice")});
        const auto result = TestUtil::await(updater.install(releaseFor("archive")));
        QVERIFY(result && !result->ok());
        QVERIFY(result->error().errorDescription().startsWith("This copy of Tovrin can't update itself"));
        QTest::qWait(300);
        QCOMPARE(snapshot(prefix), before);
        QCOMPARE(QDir(root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{".local"});
        QVERIFY(server.requests().isEmpty());
        QVERIFY(app.running());
    }

    // With no unzip (nor anything else) on PATH, an update still installs.
    void installsWithoutUnzip()
    {
        Stage stage;
        LoopbackHttpServer server;
        qputenv("TOVRIN_SERVER", server.url().toEncoded());
        const QByteArray archive = stage.zip();
        server.route("GET", "/releases/Tovrin.zip", Script::json(200, archive));
        const auto expected = snapshot(stage.source + "/Tovrin");
        StandIn app;
        Updater updater(stage.dependencies(app));
        qputenv("PATH", QFile::encodeName(stage.root.filePath("empty-path")));
        const auto result = TestUtil::await(updater.install(releaseFor(archive)));
        qputenv("PATH", m_path);
        QVERIFY2(result && result->ok(), result ? qPrintable(result->error().errorDescription()) : "no result");
        QTRY_COMPARE_WITH_TIMEOUT(readFile(stage.marker), stage.relaunched("new"), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(leftovers(stage.folder), QStringList(), 5000);
        QCOMPARE(snapshot(stage.installed), expected);
    }

    // The exchange refused (the folder made immutable as the application quits): the old copy
    // stays, starts again, and the next start says what happened.
    void refusedSwapIsNeverSilent()
    {
        Stage stage;
        LoopbackHttpServer server;
        qputenv("TOVRIN_SERVER", server.url().toEncoded());
        const QByteArray archive = stage.zip();
        server.route("GET", "/releases/Tovrin.zip", Script::json(200, archive));
        const auto before = snapshot(stage.installed);
        const auto unlock = qScopeGuard([&] { setImmutable(stage.folder, false); });
        StandIn app;
        Updater updater(stage.dependencies(app, {}, 30000, [&] { setImmutable(stage.folder, true); }));
        const auto result = TestUtil::await(updater.install(releaseFor(archive)));
        QVERIFY(result && result->ok());
        QTRY_COMPARE_WITH_TIMEOUT(readFile(stage.marker), stage.relaunched("old"), 15000);
        QCOMPARE(snapshot(stage.installed), before);
        QTRY_VERIFY(QFileInfo::exists(stage.notice));
        QCOMPARE(readFile(stage.notice), QByteArray("The update to Tovrin 9.0 couldn't be put in place (Operation not "
                                                    "permitted), so Tovrin kept version 0.1.0."));

        // The next start tells it once.
        StandIn next;
        Updater restarted(stage.dependencies(next));
        QSignalSpy reported(&restarted, &Updater::handOverReported);
        restarted.startChecking();
        QTRY_COMPARE(reported.size(), 1);
        QVERIFY(reported[0][0].toString().startsWith("The update to Tovrin 9.0 couldn't be put in place"));
        QVERIFY(!QFileInfo::exists(stage.notice));
    }

    // The new copy starts but never confirms: after the wait the old copy is exchanged back and
    // started, and the next start tells the user.
    void unconfirmedStartPutsTheOldCopyBack()
    {
        Stage stage;
        QVERIFY(makeBundle(stage.root.filePath("silent/Tovrin"), "new", "9.0", {}, 0, false));
        QVERIFY(ZipFixture::zipFolder(stage.root.filePath("silent"), "Tovrin", stage.root.filePath("s.zip")));
        const QByteArray archive = readFile(stage.root.filePath("s.zip"));
        LoopbackHttpServer server;
        qputenv("TOVRIN_SERVER", server.url().toEncoded());
        server.route("GET", "/releases/Tovrin.zip", Script::json(200, archive));
        const auto before = snapshot(stage.installed);
        StandIn app;
        Updater updater(stage.dependencies(app, {}, 3000));
        const auto result = TestUtil::await(updater.install(releaseFor(archive)));
        QVERIFY(result && result->ok());
        // The new copy's own start tidies before it would confirm: with the hand-over at work it
        // leaves the old copy and the staging folder alone.
        QTRY_COMPARE_WITH_TIMEOUT(readFile(stage.marker), stage.relaunched("new"), 15000);
        Updater::recoverInterruptedInstall(stage.installed, stage.notice);
        QCOMPARE(leftovers(stage.folder).size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(readFile(stage.marker), stage.relaunched("new") + stage.relaunched("old"), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(leftovers(stage.folder), QStringList(), 5000);
        QCOMPARE(snapshot(stage.installed), before);
        QCOMPARE(readFile(stage.notice), QByteArray("The update to Tovrin 9.0 couldn't start, so Tovrin kept version 0.1.0."));
    }

    // The hand-over killed at each of its steps: the installed path always holds a copy that
    // runs, and the next start from it clears what was left.
    void killedAtEachStep_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QByteArray>("version"); // what the installed path runs afterwards
        QTest::addColumn<QString>("told");       // what the next start says
        QTest::newRow("waiting for the application to quit")
            << "waiting" << QByteArray("Tovrin 0.1.0")
            << "The update to Tovrin 9.0 was cut off before it could take over, so Tovrin kept version 0.1.0.";
        QTest::newRow("new copy just started") << "new" << QByteArray("Tovrin 9.0") << QString();
        QTest::newRow("new copy confirmed, old not yet removed")
            << "new confirmed" << QByteArray("Tovrin 9.0") << QString();
        QTest::newRow("old copy put back and restarted")
            << "old" << QByteArray("Tovrin 0.1.0") << "The update to Tovrin 9.0 couldn't start, so Tovrin kept version 0.1.0.";
    }
    void killedAtEachStep()
    {
        QFETCH(QString, step);
        QFETCH(QByteArray, version);
        QFETCH(QString, told);
        Stage stage;
        QVERIFY(QDir(stage.source + "/Tovrin").removeRecursively());
        QVERIFY(makeBundle(stage.source + "/Tovrin", "new", "9.0", {}, 0, step != "old"));
        const QByteArray archive = stage.zip();
        LoopbackHttpServer server;
        qputenv("TOVRIN_SERVER", server.url().toEncoded());
        server.route("GET", "/releases/Tovrin.zip", Script::json(200, archive));
        qputenv("TOVRIN_TEST_KILL_PARENT", step.toUtf8());
        StandIn app;
        Updater::Dependencies dependencies = stage.dependencies(app, {}, 1000);
        if (step == "waiting")
            dependencies.quit = [] {}; // the application never ends, so the hand-over keeps waiting
        Updater updater(dependencies);
        const auto result = TestUtil::await(updater.install(releaseFor(archive)));
        QVERIFY(result && result->ok());
        if (step == "waiting") {
            qint64 helper = 0;
            QTRY_VERIFY((helper = handOverProcess(stage.folder)) != 0);
            ::kill(pid_t(helper), SIGKILL);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(readFile(stage.marker).contains(step.section(' ', 0, 0).toUtf8() + " "), 15000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(handOverProcess(stage.folder), qint64(0), 10000);
        QCOMPARE(versionOf(stage.installed + "/bin/tovrin"), version);
        QCOMPARE(toldAtNextStart(stage, stage.installed), told);
        QCOMPARE(leftovers(stage.folder), QStringList());
        QCOMPARE(versionOf(stage.installed + "/bin/tovrin"), version);
    }

    // Where the file system refuses the exchange (a bindfs folder: FUSE without it), two renames
    // stand in for it. Killed between them (strace stops the real hand-over as it enters the
    // rename), the installed path is empty until the old copy starts from its backup name, which
    // moves it back and says so. Without FUSE here, strace injects the refusal as well.
    void twoRenamesWhereTheExchangeIsRefused_data()
    {
        QTest::addColumn<int>("killAt");         // the hand-over killed entering its n-th rename (0: never)
        QTest::addColumn<bool>("confirms");      // whether the new copy confirms that it started
        QTest::addColumn<QByteArray>("version"); // what the installed path runs once the hand-over ended
        QTest::addColumn<QString>("told");       // what the next start says
        const QString putBack =
            "An update of Tovrin was cut off while it replaced the installed copy, so Tovrin put version 0.1.0 back.";
        QTest::newRow("new copy confirms") << 0 << true << QByteArray("Tovrin 9.0") << QString();
        QTest::newRow("killed between the two renames") << 2 << true << QByteArray() << putBack;
        QTest::newRow("new copy never confirms: renamed back")
            << 0 << false << QByteArray("Tovrin 0.1.0")
            << "The update to Tovrin 9.0 couldn't start, so Tovrin kept version 0.1.0.";
        QTest::newRow("killed between the two renames back") << 4 << false << QByteArray() << putBack;
    }
    void twoRenamesWhereTheExchangeIsRefused()
    {
        QFETCH(int, killAt);
        QFETCH(bool, confirms);
        QFETCH(QByteArray, version);
        QFETCH(QString, told);
        Stage stage(Stage::FileSystem::WithoutExchange);
        const QString strace = QStandardPaths::findExecutable("strace");
        if (!stage.mounted && strace.isEmpty())
            QSKIP("no file system without the exchange here (bindfs over FUSE), and no strace to refuse it");
        if (killAt && strace.isEmpty())
            QSKIP("strace stops the hand-over between its renames; it is not installed");
        if (!stage.mounted)
            qInfo("no FUSE mount here: the exchange's refusal is injected");
        QVERIFY(QDir(stage.source + "/Tovrin").removeRecursively());
        QVERIFY(makeBundle(stage.source + "/Tovrin", "new", "9.0", {}, 0, confirms));
        const QByteArray archive = stage.zip();
        LoopbackHttpServer server;
        qputenv("TOVRIN_SERVER", server.url().toEncoded());
        server.route("GET", "/releases/Tovrin.zip", Script::json(200, archive));
        StandIn app;
        Updater::Dependencies dependencies = stage.dependencies(app, {}, 1000);
        QByteArray injected;
        if (!stage.mounted)
            injected += " -e inject=renameat2:error=EINVAL";
        if (killAt)
            injected += " -e inject=rename:signal=KILL:when=" + QByteArray::number(killAt);
        if (!injected.isEmpty()) {
            dependencies.handOverProgram = stage.root.filePath("traced-hand-over");
            QVERIFY(writeFile(dependencies.handOverProgram,
                              "#!/bin/sh\nexec '" + QFile::encodeName(strace) + "' -qq -o /dev/null -e trace=rename,renameat2" +
                                  injected + " -- '" TOVRIN_BIN "' \"$@\"\n",
                              true));
        }
        Updater updater(dependencies);
        const auto result = TestUtil::await(updater.install(releaseFor(archive)));
        QVERIFY(result && result->ok());
        QTRY_COMPARE_WITH_TIMEOUT(handOverProcess(stage.folder), qint64(0), 15000);

        const QString backup = InstallPlan::backupOf(stage.installed);
        QCOMPARE(versionOf(stage.installed + "/bin/tovrin"), version);
        QCOMPARE(versionOf(backup + "/bin/tovrin"), version.isEmpty() ? QByteArray("Tovrin 0.1.0") : QByteArray());
        QCOMPARE(readFile(stage.marker), confirms || killAt ? stage.relaunched("new").repeated(killAt != 2)
                                                            : stage.relaunched("new") + stage.relaunched("old"));
        QCOMPARE(toldAtNextStart(stage, version.isEmpty() ? backup : stage.installed), told);
        QCOMPARE(leftovers(stage.folder), QStringList());
        QCOMPARE(versionOf(stage.installed + "/bin/tovrin"), version.isEmpty() ? QByteArray("Tovrin 0.1.0") : version);
    }

    // A logout's signals reaching the hand-over while the new copy starts don't stop it.
    void handOverOutlivesHangupAndTerm()
    {
        Stage stage;
        LoopbackHttpServer server;
        qputenv("TOVRIN_SERVER", server.url().toEncoded());
        const QByteArray archive = stage.zip();
        server.route("GET", "/releases/Tovrin.zip", Script::json(200, archive));
        const auto expected = snapshot(stage.source + "/Tovrin");
        qputenv("TOVRIN_TEST_SIGNAL_PARENT", "new");
        StandIn app;
        Updater updater(stage.dependencies(app));
        const auto result = TestUtil::await(updater.install(releaseFor(archive)));
        QVERIFY(result && result->ok());
        QTRY_COMPARE_WITH_TIMEOUT(readFile(stage.marker), stage.relaunched("new"), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(leftovers(stage.folder), QStringList(), 5000);
        QCOMPARE(snapshot(stage.installed), expected);
    }

    // What a start finds beside its bundle, put right by its tidying, and what it says.
    void recovery_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("told");
        QTest::newRow("swap done, backup and the old copy staged") << "leftovers" << QString();
        QTest::newRow("a newer copy left staged")
            << "newer staged"
            << "The update to Tovrin 9.0 was cut off before it could take over, so Tovrin kept version 0.1.0.";
        QTest::newRow("started from a backup, installed path taken") << "both" << QString();
        QTest::newRow("installed copy incomplete: nothing removed") << "incomplete" << QString();
        QTest::newRow("cut off between two renames: the backup goes back")
            << "backup only"
            << "An update of Tovrin was cut off while it replaced the installed copy, so Tovrin put version 0.1.0 back.";
        QTest::newRow("a hand-over at work: nothing touched") << "locked" << QString();
    }
    void recovery()
    {
        QFETCH(QString, state);
        QFETCH(QString, told);
        Stage stage;
        const QString backup = InstallPlan::backupOf(stage.installed);
        const QString staging = stage.folder + "/tovrin-update-1234";
        makeBundle(backup, "backup");
        makeBundle(staging + "/Tovrin", "staged", state == "newer staged" ? "9.0" : "0.1.0");
        if (state == "incomplete")
            QVERIFY(QFile::remove(stage.installed + "/bin/tovrin"));
        if (state == "backup only")
            QVERIFY(QDir(stage.installed).removeRecursively());
        std::optional<HandOverLock> handOver;
        if (state == "locked")
            QVERIFY(handOver.emplace(QFile::encodeName(stage.folder).toStdString(), false).held());
        const auto installed = snapshot(stage.installed);
        const auto backedUp = snapshot(backup);
        const auto staged = snapshot(staging);

        const bool fromBackup = state == "both" || state == "backup only";
        QCOMPARE(toldAtNextStart(stage, fromBackup ? backup : stage.installed), told);
        if (state == "backup only") {
            QCOMPARE(snapshot(stage.installed), backedUp);
            QCOMPARE(leftovers(stage.folder), QStringList());
            QCOMPARE(versionOf(stage.installed + "/bin/tovrin"), QByteArray("Tovrin 0.1.0"));
            return;
        }
        QCOMPARE(snapshot(stage.installed), installed);
        if (state == "leftovers" || state == "newer staged") {
            QCOMPARE(leftovers(stage.folder), QStringList());
        } else {
            QCOMPARE(snapshot(backup), backedUp);
            QCOMPARE(snapshot(staging), staged);
        }
    }
};

QTEST_MAIN(TestUpdateInstall)
#include "test_update_install.moc"
