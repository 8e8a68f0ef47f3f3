// The release artefacts, made by scripts/package.sh from this build tree (no rebuild), checked
// with the distribution's own tools; then the per-user install from the bundle.
#include "MinisignFixture.h"
#include "UpdateFixture.h"
#include "backend/Config.h"
#include "update/ArchiveListing.h"
#include "update/Release.h"
#include "update/ReleaseSignature.h"

#include <QProcess>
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

        const Run contents = run("dpkg-deb", {"--contents", m_deb});
        QCOMPARE(contents.status, 0);
        for (const char *path : {"./usr/bin/tovrin", "./usr/share/applications/app.tovrin.Tovrin.desktop",
                                 "./usr/share/icons/hicolor/scalable/apps/app.tovrin.Tovrin.svg",
                                 "./usr/share/metainfo/app.tovrin.Tovrin.metainfo.xml",
                                 "./usr/share/doc/tovrin/copyright", "./usr/share/doc/tovrin/changelog.gz"})
            QVERIFY2(contents.output.contains(QByteArray(" ") + path + "\n"), path);
        QVERIFY(!contents.output.contains("install-bundle.sh"));
        QVERIFY(!contents.output.contains("tovrin-server"));

        const Run lintian = run("lintian", {m_deb});
        for (const QByteArray &line : lintian.output.split('\n'))
            QVERIFY2(!line.startsWith("E: "), line.constData());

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
        const QString zip = m_dist + "/Tovrin.zip";
        const auto entries = ArchiveListing::read(zip);
        QVERIFY(entries.ok());
        QVERIFY(ArchiveListing::staysInside(entries.value()));
        for (const ArchiveListing::Entry &entry : entries.value()) {
            QVERIFY2(entry.path.startsWith("Tovrin/"), qPrintable(entry.path));
            QVERIFY2(!entry.path.contains("tovrin-server"), qPrintable(entry.path));
        }
        QVERIFY(entries.value().contains({"Tovrin/bin/tovrin", ArchiveListing::Entry::Type::File, {}}));

        const auto release = Release::decode(readFile(m_dist + "/latest.json"));
        QVERIFY(release.ok());
        QCOMPARE(release.value().version, Config::appVersion());
        QCOMPARE(release.value().zip, QStringLiteral("releases/Tovrin.zip"));
        QCOMPARE(release.value().sha256, QString::fromLatin1(sha256Hex(readFile(zip))));
        QCOMPARE(release.value().notes, std::optional<QString>(m_notes));
        QVERIFY(release.value().signature);
        QVERIFY(ReleaseSignature::verify(m_keys.publicKeyLine(), *release.value().signature, readFile(zip)));
        writeFile(m_dir.filePath("Tovrin.zip.minisig"), release.value().signature->toUtf8() + "\n");
        QCOMPARE(run("minisign",
                     {"-V", "-q", "-p", m_keys.publicKeyPath(), "-m", zip, "-x", m_dir.filePath("Tovrin.zip.minisig")})
                     .status,
                 0);
    }

    // The per-user install into a home whose path has spaces, quotes and "$"; its desktop entry
    // validates and starts the bundle; a second install replaces the first in place.
    void perUserInstall()
    {
        // No "%": the entry doubles it as the desktop entry format says, but GLib's launcher checks
        // for the program before it undoes that.
        const QString home = m_dir.filePath("home \"q\" $HOME 'x` \\ y");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", home);
        environment.remove("XDG_DATA_HOME");
        environment.insert("PATH", "/usr/bin:/bin");
        const QString script = TOVRIN_SOURCE_DIR "/scripts/install-bundle.sh";
        const Run installed = run(script, {"--from", m_dist + "/Tovrin.zip"}, environment);
        QVERIFY2(installed.status == 0, installed.output.constData());

        const QString bundle = home + "/.local/opt/Tovrin";
        QVERIFY(QFileInfo(bundle + "/bin/tovrin").isExecutable());
        QCOMPARE(QFileInfo(home + "/.local/bin/tovrin").symLinkTarget(), bundle + "/bin/tovrin");
        QVERIFY(QFileInfo::exists(home + "/.local/share/icons/hicolor/scalable/apps/app.tovrin.Tovrin.svg"));
        const QString entry = home + "/.local/share/applications/app.tovrin.Tovrin.desktop";
        const Run valid = run("desktop-file-validate", {entry});
        QVERIFY2(valid.status == 0 && valid.output.isEmpty(), valid.output.constData());

        // The entry's Exec, as the desktop reads it, names the bundle: start a stand-in there.
        const QString marker = m_dir.filePath("launched");
        QFile::remove(bundle + "/bin/tovrin");
        writeFile(bundle + "/bin/tovrin", "#!/bin/sh\nprintf '%s' \"$0\" > \"$TOVRIN_TEST_MARKER\"\n", true);
        environment.insert("TOVRIN_TEST_MARKER", marker);
        const Run launched = run("gio", {"launch", entry}, environment);
        QVERIFY2(launched.status == 0, (launched.output + readFile(entry)).constData());
        QTRY_COMPARE(readFile(marker), QFile::encodeName(bundle + "/bin/tovrin"));

        // Again, from the installer inside the installed bundle, over the existing copy.
        const Run again = run(bundle + "/share/tovrin/install-bundle.sh", {home + "/second"}, environment);
        QVERIFY2(again.status == 0, again.output.constData());
        QCOMPARE(snapshot(home + "/second"), snapshot(bundle));
        const Run replaced = run(script, {"--from", m_dist + "/Tovrin.zip", bundle}, environment);
        QVERIFY2(replaced.status == 0, replaced.output.constData());
        QCOMPARE(readFile(bundle + "/bin/tovrin").left(4), QByteArray("\x7f"
                                                                      "ELF"));
        QCOMPARE(QDir(home + "/.local/opt").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{"Tovrin"});
    }
};

QTEST_GUILESS_MAIN(TestPackaging)
#include "test_packaging.moc"
