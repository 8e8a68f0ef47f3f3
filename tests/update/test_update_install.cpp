// Installs against the loopback server with real unzip, a real /bin/sh running the install
// script, and a real child process standing in for the running application.
#include "MinisignFixture.h"
#include "UpdateFixture.h"
#include "ZipFixture.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestUtil.h"
#include "update/InstallPlan.h"
#include "update/Updater.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace UpdateFixture;
using Script = LoopbackHttpServer::Script;

namespace {

// The installed copy in a folder whose name has spaces, quotes and "$", a release archive built
// from a second bundle, and the environment the install script inherits.
struct Stage {
    QTemporaryDir root;
    QString folder = root.filePath(awkwardName());
    QString installed = folder + "/Tovrin";
    QString source = root.filePath("release");
    QString marker = root.filePath("relaunched");
    QByteArray archive;

    Stage()
    {
        makeBundle(installed, "old");
        makeBundle(source + "/Tovrin", "new", "9.0");
        qputenv("TOVRIN_TEST_MARKER", QFile::encodeName(marker));
    }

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

QString writeMvWrapper(const QString &folder, const QByteArray &onSecondRename)
{
    const QString path = folder + "/mv";
    writeFile(path,
              "#!/bin/sh\n"
              "n=$(( $(cat \"$0.count\" 2>/dev/null || echo 0) + 1 )); echo $n > \"$0.count\"\n"
              "if [ $n = 2 ]; then\n" +
                  onSecondRename +
                  "\nfi\n"
                  "exec /bin/mv \"$@\"\n",
              true);
    return folder;
}

} // namespace

class TestUpdateInstall : public QObject {
    Q_OBJECT

    QByteArray m_path = qgetenv("PATH");

private Q_SLOTS:
    void init() { qputenv("PATH", m_path); }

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
            manifest.insert("signature", keys.sign(stage.root.filePath("withSignature.zip")));
        }
        server.route("GET", "/releases/latest.json", Script::json(200, manifest));
        server.route("GET", "/releases/Tovrin.zip", Script::json(200, archive, {{"content-type", "application/zip"}}));
        const auto expected = snapshot(stage.source + "/Tovrin");

        StandIn app;
        Updater updater({[&] { return stage.installed + "/bin/tovrin"; }, [&] { return app.pid(); }, [&] { app.quit(); },
                         withSignature ? keys.publicKeyLine() : QString()});
        int offers = 0;
        QObject::connect(&updater, &Updater::updateAvailable, [&](const Release &release) {
            ++offers;
            updater.install(release);
        });
        updater.check(false);

        QTRY_VERIFY_WITH_TIMEOUT(!app.running(), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(readFile(stage.marker), "new " + QFile::encodeName(stage.installed) + "/bin/tovrin\n",
                                  15000);
        QTRY_COMPARE_WITH_TIMEOUT(leftovers(stage.folder), QStringList(), 5000);
        QCOMPARE(snapshot(stage.installed), expected);
        QCOMPARE(offers, 1);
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
        Updater updater({[&] { return stage.installed + "/bin/tovrin"; }, [&] { return app.pid(); }, [&] { app.quit(); }, {}});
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
        QTest::newRow("unzip failing on a damaged member") << "crc"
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
        QTest::newRow("bundle folder read-only")
            << "read-only" << "This copy of Tovrin can't update itself; download the new version from <server>.";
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
        Updater updater({[&] { return stage.installed + "/bin/tovrin"; }, [&] { return app.pid(); }, [&] { app.quit(); }, key});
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

    // The move of the new bundle fails inside the script (its folder made unwritable between the
    // two renames): the old copy goes back in place and is started again.
    void scriptRenameFails()
    {
        Stage stage;
        LoopbackHttpServer server;
        qputenv("TOVRIN_SERVER", server.url().toEncoded());
        const QByteArray archive = stage.zip();
        server.route("GET", "/releases/Tovrin.zip", Script::json(200, archive));
        const QString wrappers = stage.root.filePath("wrappers");
        writeMvWrapper(wrappers, "chattr +i \"$(dirname \"$3\")\"");
        const auto before = snapshot(stage.installed);
        const auto unlock = qScopeGuard([&] {
            for (const QString &name : QDir(stage.folder).entryList({"tovrin-update-*"}, QDir::Dirs))
                setImmutable(stage.folder + "/" + name, false);
        });

        StandIn app;
        Updater updater({[&] { return stage.installed + "/bin/tovrin"; }, [&] { return app.pid(); }, [&] { app.quit(); }, {}});
        qputenv("PATH", QFile::encodeName(wrappers) + ":" + m_path);
        const auto result = TestUtil::await(updater.install(releaseFor(archive)));
        qputenv("PATH", m_path);
        QVERIFY(result && result->ok());
        QTRY_COMPARE_WITH_TIMEOUT(readFile(stage.marker), "old " + QFile::encodeName(stage.installed) + "/bin/tovrin\n",
                                  15000);
        QCOMPARE(readFile(wrappers + "/mv.count"), QByteArray("3\n")); // away, in (refused), back
        QCOMPARE(snapshot(stage.installed), before);
        QVERIFY(!QFileInfo::exists(InstallPlan::backupOf(stage.installed)));
    }

    // The script killed between its renames: a complete copy survives under the backup name,
    // and the next start from it puts it back at the installed path.
    void scriptKilledBetweenRenames()
    {
        Stage stage;
        LoopbackHttpServer server;
        qputenv("TOVRIN_SERVER", server.url().toEncoded());
        const QByteArray archive = stage.zip();
        server.route("GET", "/releases/Tovrin.zip", Script::json(200, archive));
        const QString wrappers = stage.root.filePath("wrappers");
        writeMvWrapper(wrappers, "kill -KILL $PPID; echo killed > \"$0.killed\"; exit 1");
        const auto before = snapshot(stage.installed);

        StandIn app;
        Updater updater({[&] { return stage.installed + "/bin/tovrin"; }, [&] { return app.pid(); }, [&] { app.quit(); }, {}});
        qputenv("PATH", QFile::encodeName(wrappers) + ":" + m_path);
        const auto result = TestUtil::await(updater.install(releaseFor(archive)));
        qputenv("PATH", m_path);
        QVERIFY(result && result->ok());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(wrappers + "/mv.killed"), 15000);
        QTest::qWait(300);
        QVERIFY(!QFileInfo::exists(stage.installed));
        const QString backup = InstallPlan::backupOf(stage.installed);
        QCOMPARE(snapshot(backup), before);

        Updater::recoverInterruptedInstall(backup);
        QCOMPARE(snapshot(stage.installed), before);
        QVERIFY(!QFileInfo::exists(backup));
        // The next start from the installed path clears what the cut-off update left.
        Updater::recoverInterruptedInstall(stage.installed);
        QCOMPARE(leftovers(stage.folder), QStringList());
        QCOMPARE(snapshot(stage.installed), before);
    }

    // A logout's signals reaching the script between its renames don't stop the swap.
    void scriptOutlivesHangupAndTerm()
    {
        Stage stage;
        LoopbackHttpServer server;
        qputenv("TOVRIN_SERVER", server.url().toEncoded());
        const QByteArray archive = stage.zip();
        server.route("GET", "/releases/Tovrin.zip", Script::json(200, archive));
        const QString wrappers = stage.root.filePath("wrappers");
        writeMvWrapper(wrappers, "kill -HUP $PPID; kill -TERM $PPID; kill -INT $PPID; kill -QUIT $PPID; sleep 0.2");
        const auto expected = snapshot(stage.source + "/Tovrin");

        StandIn app;
        Updater updater({[&] { return stage.installed + "/bin/tovrin"; }, [&] { return app.pid(); }, [&] { app.quit(); }, {}});
        qputenv("PATH", QFile::encodeName(wrappers) + ":" + m_path);
        const auto result = TestUtil::await(updater.install(releaseFor(archive)));
        qputenv("PATH", m_path);
        QVERIFY(result && result->ok());
        QTRY_COMPARE_WITH_TIMEOUT(readFile(stage.marker), "new " + QFile::encodeName(stage.installed) + "/bin/tovrin\n",
                                  15000);
        QTRY_COMPARE_WITH_TIMEOUT(leftovers(stage.folder), QStringList(), 5000);
        QCOMPARE(snapshot(stage.installed), expected);
    }

    void recovery_data()
    {
        QTest::addColumn<QString>("state");
        QTest::newRow("swap done, backup and staging left") << "leftovers";
        QTest::newRow("started from a backup, installed path taken") << "both";
        QTest::newRow("installed copy incomplete: nothing removed") << "incomplete";
    }
    void recovery()
    {
        QFETCH(QString, state);
        Stage stage;
        const QString backup = InstallPlan::backupOf(stage.installed);
        const QString staging = stage.folder + "/tovrin-update-1234";
        makeBundle(backup, "backup");
        makeBundle(staging + "/Tovrin", "staged");
        if (state == "incomplete")
            QVERIFY(QFile::remove(stage.installed + "/bin/tovrin"));
        const auto installed = snapshot(stage.installed);
        const auto backedUp = snapshot(backup);

        Updater::recoverInterruptedInstall(state == "both" ? backup : stage.installed);
        QCOMPARE(snapshot(stage.installed), installed);
        if (state == "leftovers") {
            QCOMPARE(leftovers(stage.folder), QStringList());
        } else {
            QCOMPARE(snapshot(backup), backedUp);
            QVERIFY(QFileInfo::exists(staging));
        }
    }
};

QTEST_MAIN(TestUpdateInstall)
#include "test_update_install.moc"
