// The release artefacts, made by scripts/package.sh from this build tree (no rebuild), checked
// with the distribution's own tools; then the per-user install from the bundle.
#include "MinisignFixture.h"
#include "UpdateFixture.h"
#include "backend/Config.h"
#include "update/ArchiveListing.h"
#include "update/Release.h"
#include "update/ReleaseSignature.h"

#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

using namespace UpdateFixture;

namespace {

struct Run {
    int status = -1;
    QByteArray output;
};

Run run(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment = {})
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!environment.isEmpty())
        process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(120000))
        return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll()};
}

} // namespace

class TestPackaging : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_dist = m_dir.filePath("dist");
    QString m_deb;
    QString m_zip;
    MinisignFixture m_keys;
    const QString m_notes = "First line\n\"Quoted\" \\ and\ttab";

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_keys.ok());
        const Run packaged = run(TOVRIN_SOURCE_DIR "/scripts/package.sh",
                                 {"--build-dir", TOVRIN_BUILD_DIR, "--no-build", "--out", m_dist, "--notes", m_notes,
                                  "--sign-key", m_keys.secretKeyPath()});
        QVERIFY2(packaged.status == 0, packaged.output.constData());
        m_deb = m_dist + "/tovrin_" + Config::appVersion() + "_amd64.deb";
        QVERIFY(QFileInfo::exists(m_deb));
        m_zip = m_dist + "/Tovrin-" + Config::appVersion() + ".zip";
        QVERIFY(QFileInfo::exists(m_zip));
    }

    // Packaging the same build again gives the same bytes.
    void reproducible()
    {
        const QString again = m_dir.filePath("again");
        const Run packaged = run(TOVRIN_SOURCE_DIR "/scripts/package.sh",
                                 {"--build-dir", TOVRIN_BUILD_DIR, "--no-build", "--out", again, "--notes", m_notes});
        QVERIFY2(packaged.status == 0, packaged.output.constData());
        QCOMPARE(sha256Hex(readFile(again + "/" + QFileInfo(m_deb).fileName())), sha256Hex(readFile(m_deb)));
        QCOMPARE(sha256Hex(readFile(again + "/" + QFileInfo(m_zip).fileName())), sha256Hex(readFile(m_zip)));
    }

    void debianPackage()
    {
        const Run info = run("dpkg-deb", {"--info", m_deb});
        QCOMPARE(info.status, 0);
        QVERIFY(info.output.contains(" Package: tovrin\n"));
        QVERIFY(info.output.contains(" Version: " + Config::appVersion().toLatin1() + "\n"));
        QVERIFY(info.output.contains(" Architecture: amd64\n"));
        // From shlibdeps, and the run-time modules it can't see.
        QVERIFY(info.output.contains("libqt6core6 (>="));
        QVERIFY(info.output.contains("libarchive13"));
        QVERIFY(info.output.contains("qml6-module-qtquick-controls"));
        QVERIFY(info.output.contains(
            " Recommends: pipewire-pulse | pulseaudio, gnome-keyring | kwalletmanager, qt6-gtk-platformtheme\n"));
        const Run depends = run("dpkg-deb", {"--field", m_deb, "Depends"});
        QStringList names;
        for (const QByteArray &item : depends.output.trimmed().split(','))
            names << QString::fromUtf8(item.trimmed().split(' ').first());
        QVERIFY(!names.isEmpty());
        QCOMPARE(QSet<QString>(names.begin(), names.end()).size(), names.size());

        const Run contents = run("dpkg-deb", {"--contents", m_deb});
        QCOMPARE(contents.status, 0);
        for (const char *path : {"./usr/bin/tovrin", "./usr/share/applications/app.tovrin.Tovrin.desktop",
                                 "./usr/share/icons/hicolor/scalable/apps/app.tovrin.Tovrin.svg",
                                 "./usr/share/metainfo/app.tovrin.Tovrin.metainfo.xml",
                                 "./usr/share/doc/tovrin/copyright", "./usr/share/doc/tovrin/changelog.gz",
                                 "./usr/share/man/man1/tovrin.1.gz", "./usr/share/icons/hicolor/16x16/apps/app.tovrin.Tovrin.png",
                                 "./usr/share/icons/hicolor/256x256/apps/app.tovrin.Tovrin.png"})
            QVERIFY2(contents.output.contains(QByteArray(" ") + path + "\n"), path);
        QVERIFY(!contents.output.contains("install-bundle.sh"));
        QVERIFY(!contents.output.contains("bundle.json")); // a system install is never a bundle
        QVERIFY(!contents.output.contains("tovrin-server"));

        // Hardening tags only count for a release build: a sanitizer build can't be fortified.
        const bool release = readFile(TOVRIN_BUILD_DIR "/CMakeCache.txt").contains("CMAKE_BUILD_TYPE:STRING=Release");
        const Run lintian = run("lintian", {m_deb});
        for (const QByteArray &line : lintian.output.split('\n')) {
            QVERIFY2(!line.startsWith("E: "), line.constData());
            QVERIFY2(!release || !line.contains("hardening"), line.constData());
        }

        const QString unpacked = m_dir.filePath("deb");
        QCOMPARE(run("dpkg-deb", {"-x", m_deb, unpacked}).status, 0);
        const Run desktop =
            run("desktop-file-validate", {unpacked + "/usr/share/applications/app.tovrin.Tovrin.desktop"});
        QVERIFY2(desktop.status == 0 && desktop.output.isEmpty(), desktop.output.constData());
        const Run metainfo = run("appstreamcli", {"validate", "--no-net", "--pedantic",
                                                  unpacked + "/usr/share/metainfo/app.tovrin.Tovrin.metainfo.xml"});
        QVERIFY2(metainfo.status == 0, metainfo.output.constData());
    }

    // The bundle archive and its manifest, as the updater reads them.
    void bundleAndManifest()
    {
        const QString zip = m_zip;
        const auto entries = ArchiveListing::read(zip);
        QVERIFY(entries.ok());
        QVERIFY(ArchiveListing::staysInside(entries.value()));
        for (const ArchiveListing::Entry &entry : entries.value()) {
            QVERIFY2(entry.path.startsWith("Tovrin/"), qPrintable(entry.path));
            QVERIFY2(!entry.path.contains("tovrin-server"), qPrintable(entry.path));
        }
        QVERIFY(entries.value().contains({"Tovrin/bin/tovrin", ArchiveListing::Entry::Type::File, {}}));
        QVERIFY(entries.value().contains({"Tovrin/share/tovrin/bundle.json", ArchiveListing::Entry::Type::File, {}}));

        const auto release = Release::decode(readFile(m_dist + "/latest.json"));
        QVERIFY(release.ok());
        QCOMPARE(release.value().version, Config::appVersion());
        QCOMPARE(release.value().zip, "releases/Tovrin-" + Config::appVersion() + ".zip");
        QCOMPARE(release.value().sha256, QString::fromLatin1(sha256Hex(readFile(zip))));
        QCOMPARE(release.value().notes, std::optional<QString>(m_notes));
        QVERIFY(release.value().signature);
        QCOMPARE(ReleaseSignature::verifiedComment(m_keys.publicKeyLine(), *release.value().signature, readFile(zip)),
                 "Tovrin " + Config::appVersion());
        writeFile(m_dir.filePath("Tovrin.zip.minisig"), release.value().signature->toUtf8() + "\n");
        QCOMPARE(run("minisign",
                     {"-V", "-q", "-p", m_keys.publicKeyPath(), "-m", zip, "-x", m_dir.filePath("Tovrin.zip.minisig")})
                     .status,
                 0);
    }

    // The per-user install into a home whose path has spaces, quotes and "$"; its desktop entry
    // validates and starts the bundle; a second install replaces the first in place.
    // The per-user install into a home whose path has spaces, quotes and "$", a bundle folder with
    // a "%" in its name: the desktop entry validates and GLib's launcher starts it; a second install
    // replaces the first in place, a trailing "/" names the same folder.
    void perUserInstall()
    {
        const QString home = m_dir.filePath("home \"q\" $HOME 'x` \\ y");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", home);
        environment.remove("XDG_DATA_HOME");
        environment.insert("PATH", "/usr/bin:/bin");
        const QString script = TOVRIN_SOURCE_DIR "/scripts/install-bundle.sh";
        const QString bundle = home + "/.local/opt/100% Tovrin";
        const Run installed = run(script, {"--from", m_zip, bundle + "/"}, environment);
        QVERIFY2(installed.status == 0, installed.output.constData());

        QVERIFY(QFileInfo(bundle + "/bin/tovrin").isExecutable());
        const QString link = home + "/.local/bin/tovrin";
        QCOMPARE(QFileInfo(link).symLinkTarget(), bundle + "/bin/tovrin");
        QVERIFY(QFileInfo::exists(home + "/.local/share/icons/hicolor/scalable/apps/app.tovrin.Tovrin.svg"));
        QVERIFY(QFileInfo::exists(home + "/.local/share/icons/hicolor/48x48/apps/app.tovrin.Tovrin.png"));
        const QString entry = home + "/.local/share/applications/app.tovrin.Tovrin.desktop";
        const Run valid = run("desktop-file-validate", {entry});
        QVERIFY2(valid.status == 0 && valid.output.isEmpty(), valid.output.constData());

        // The entry's Exec, as the desktop reads it, starts the bundle's program through the link.
        const QString marker = m_dir.filePath("launched");
        QFile::remove(bundle + "/bin/tovrin");
        writeFile(bundle + "/bin/tovrin", "#!/bin/sh\nprintf '%s' \"$0\" > \"$TOVRIN_TEST_MARKER\"\n", true);
        environment.insert("TOVRIN_TEST_MARKER", marker);
        const Run launched = run("gio", {"launch", entry}, environment);
        QVERIFY2(launched.status == 0, (launched.output + readFile(entry)).constData());
        QTRY_COMPARE(readFile(marker), QFile::encodeName(link));

        // Again, from the installer inside the installed bundle, over the existing copy.
        const Run again = run(bundle + "/share/tovrin/install-bundle.sh", {home + "/second"}, environment);
        QVERIFY2(again.status == 0, again.output.constData());
        QCOMPARE(snapshot(home + "/second"), snapshot(bundle));
        const Run replaced = run(script, {"--from", m_zip, bundle}, environment);
        QVERIFY2(replaced.status == 0, replaced.output.constData());
        QCOMPARE(readFile(bundle + "/bin/tovrin").left(4), QByteArray("\x7f"
                                                                      "ELF"));
        QCOMPARE(QDir(home + "/.local/opt").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{"100% Tovrin"});

        // --uninstall takes the bundle, the link, the entry and the icons, and nothing else.
        QVERIFY(writeFile(home + "/.config/Tovrin/Tovrin.conf", "[General]\nonboarded=true\n"));
        const Run removed = run(script, {"--uninstall", bundle}, environment);
        QVERIFY2(removed.status == 0, removed.output.constData());
        QVERIFY(!QFileInfo::exists(bundle));
        QVERIFY(!QFileInfo(link).isSymLink());
        QVERIFY(!QFileInfo::exists(entry));
        QVERIFY(!QFileInfo::exists(home + "/.local/share/icons/hicolor/48x48/apps/app.tovrin.Tovrin.png"));
        QVERIFY(QFileInfo::exists(home + "/.config/Tovrin/Tovrin.conf"));
        QVERIFY(QFileInfo::exists(home + "/second/bin/tovrin"));
    }

    // A bundle whose program needs a library this system lacks is not installed; the installer
    // names the library and the Debian package that brings it.
    void missingLibrariesNamed()
    {
        const QString work = m_dir.filePath("missing-library");
        const QString bundle = work + "/Tovrin";
        QVERIFY(writeFile(work + "/lib.c", "int tovrin_probe(void) { return 7; }\n"));
        QVERIFY(writeFile(work + "/main.c", "int tovrin_probe(void);\nint main(void) { return tovrin_probe(); }\n"));
        QVERIFY(QDir().mkpath(bundle + "/bin"));
        QCOMPARE(run("cc", {"-shared", "-fPIC", "-o", work + "/libtovrinprobe.so.3", "-Wl,-soname,libtovrinprobe.so.3",
                            work + "/lib.c"})
                     .status,
                 0);
        QCOMPARE(run("cc", {"-o", bundle + "/bin/tovrin", work + "/main.c", work + "/libtovrinprobe.so.3"}).status, 0);
        QVERIFY(QFile::remove(work + "/libtovrinprobe.so.3"));
        QVERIFY(markBundle(bundle, "0.1.0"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", work + "/home");
        const Run refused =
            run(TOVRIN_SOURCE_DIR "/scripts/install-bundle.sh", {"--from", bundle, work + "/home/Tovrin"}, environment);
        QCOMPARE(refused.status, 1);
        QVERIFY2(refused.output.contains("missing: libtovrinprobe.so.3"), refused.output.constData());
        QVERIFY2(refused.output.contains("sudo apt install libtovrinprobe3"), refused.output.constData());
        QVERIFY(!QFileInfo::exists(work + "/home/Tovrin"));
        QVERIFY(!QFileInfo::exists(work + "/home/.local/bin/tovrin"));
    }

    // A folder that exists, is not empty and is not a Tovrin bundle is refused, its files intact;
    // --uninstall refuses it too.
    void foreignFolderRefused_data()
    {
        QTest::addColumn<QString>("arguments");
        QTest::newRow("install") << "--from";
        QTest::newRow("uninstall") << "--uninstall";
    }
    void foreignFolderRefused()
    {
        QFETCH(QString, arguments);
        const QString home = m_dir.filePath("home-" + arguments);
        const QString folder = home + "/Documents";
        QVERIFY(writeFile(folder + "/thesis.odt", "years of work"));
        QVERIFY(writeFile(folder + "/bin/tovrin", "#!/bin/sh\n", true));
        const auto before = snapshot(folder);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", home);
        const QStringList command = arguments == "--from" ? QStringList{"--from", m_zip, folder + "/"}
                                                          : QStringList{"--uninstall", folder};
        const Run refused = run(TOVRIN_SOURCE_DIR "/scripts/install-bundle.sh", command, environment);
        QCOMPARE(refused.status, 1);
        QVERIFY2(refused.output.contains("Tovrin bundle"), refused.output.constData());
        QCOMPARE(snapshot(folder), before);
        QVERIFY(!QFileInfo::exists(home + "/.local/bin/tovrin"));
    }
};

QTEST_GUILESS_MAIN(TestPackaging)
#include "test_packaging.moc"
