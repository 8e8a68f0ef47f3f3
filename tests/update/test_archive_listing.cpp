// The rule that keeps an update's entries inside its folder, on listings and on real archives.
#include "ZipFixture.h"
#include "update/ArchiveListing.h"

#include <QTemporaryDir>
#include <QTest>

using Entry = ArchiveListing::Entry;
using Type = ArchiveListing::Entry::Type;
Q_DECLARE_METATYPE(QList<ArchiveListing::Entry>)

namespace {
Entry file(const QString &path)
{
    return {path, Type::File, {}};
}
Entry folder(const QString &path)
{
    return {path, Type::Folder, {}};
}
Entry sym(const QString &path, const QString &target)
{
    return {path, Type::Symlink, target};
}
} // namespace

class TestArchiveListing : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void staysInside_data()
    {
        QTest::addColumn<QList<Entry>>("entries");
        QTest::addColumn<bool>("inside");
        QTest::newRow("plain bundle") << QList<Entry>{folder("Tovrin/"), folder("Tovrin/bin/"),
                                                      file("Tovrin/bin/tovrin"), file("Tovrin/share/icon.svg")}
                                      << true;
        QTest::newRow("other top-level names") << QList<Entry>{file("Tovrin/bin/tovrin"), file("README")} << true;
        QTest::newRow("dot components") << QList<Entry>{file("./Tovrin/./bin/tovrin")} << true;
        QTest::newRow("link within the bundle")
            << QList<Entry>{file("Tovrin/lib/libx.so.1"), sym("Tovrin/lib/libx.so", "libx.so.1")} << true;
        QTest::newRow("link up and back down")
            << QList<Entry>{file("Tovrin/lib/x"), sym("Tovrin/bin/x", "../lib/x")} << true;
        QTest::newRow("link to its own top folder") << QList<Entry>{sym("Tovrin/self", ".")} << true;
        QTest::newRow("empty listing") << QList<Entry>{} << true;

        QTest::newRow("dot-dot at the start") << QList<Entry>{file("../evil")} << false;
        QTest::newRow("dot-dot in the middle") << QList<Entry>{file("Tovrin/../../evil")} << false;
        QTest::newRow("dot-dot with backslashes") << QList<Entry>{file("Tovrin\\..\\..\\evil")} << false;
        QTest::newRow("absolute path") << QList<Entry>{file("/etc/evil")} << false;
        QTest::newRow("absolute with backslash") << QList<Entry>{file("\\etc\\evil")} << false;
        QTest::newRow("empty name") << QList<Entry>{file("")} << false;
        QTest::newRow("device or pipe") << QList<Entry>{Entry{"Tovrin/fifo", Type::Other, {}}} << false;
        QTest::newRow("link to an absolute path") << QList<Entry>{sym("Tovrin/bin/x", "/usr/bin/sh")} << false;
        QTest::newRow("link climbing out") << QList<Entry>{sym("Tovrin/bin/x", "../../outside")} << false;
        QTest::newRow("link to a sibling top folder") << QList<Entry>{sym("Tovrin/x", "../Other/y")} << false;
        QTest::newRow("top-level link") << QList<Entry>{sym("Tovrin", "Other")} << false;
        QTest::newRow("link with empty target") << QList<Entry>{sym("Tovrin/x", "")} << false;
        QTest::newRow("dot-dot after a name (a link in the path could climb)")
            << QList<Entry>{sym("Tovrin/d", "."), sym("Tovrin/x", "d/../y")} << false;
        QTest::newRow("entry stored below a link")
            << QList<Entry>{sym("Tovrin/data", "share"), file("Tovrin/data/evil")} << false;
    }
    void staysInside()
    {
        QFETCH(QList<Entry>, entries);
        QFETCH(bool, inside);
        QCOMPARE(ArchiveListing::staysInside(entries), inside);
    }

    // What the listing sees in archives written by the real zip tool and by a hostile writer.
    void readsRealArchives()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath("Tovrin/bin"));
        QFile executable(dir.filePath("Tovrin/bin/tovrin"));
        QVERIFY(executable.open(QIODevice::WriteOnly));
        executable.write("#!/bin/sh\n");
        executable.close();
        QVERIFY(QFile::link("tovrin", dir.filePath("Tovrin/bin/tovrin-link")));
        QVERIFY(QFile::link("../../../escape", dir.filePath("Tovrin/bin/out")));

        const QString made = dir.filePath("made.zip");
        QVERIFY(ZipFixture::zipFolder(dir.path(), "Tovrin", made));
        const auto entries = ArchiveListing::read(made);
        QVERIFY(entries.ok());
        QVERIFY(entries.value().contains(file("Tovrin/bin/tovrin")));
        QVERIFY(entries.value().contains(sym("Tovrin/bin/tovrin-link", "tovrin")));
        QVERIFY(entries.value().contains(sym("Tovrin/bin/out", "../../../escape")));
        QVERIFY(!ArchiveListing::staysInside(entries.value()));
        // The same tree on disk gives the same verdict.
        QVERIFY(!ArchiveListing::staysInside(ArchiveListing::scan(dir.filePath("Tovrin"))));
        QVERIFY(QFile::remove(dir.filePath("Tovrin/bin/out")));
        QVERIFY(ArchiveListing::staysInside(ArchiveListing::scan(dir.path())));

        const QString crafted = dir.filePath("crafted.zip");
        QVERIFY(ZipFixture::craft(crafted, {{"Tovrin/bin/tovrin", "x"}, {"../../evil", "y"}}));
        const auto hostile = ArchiveListing::read(crafted);
        QVERIFY(hostile.ok());
        QCOMPARE(hostile.value(), (QList<Entry>{file("Tovrin/bin/tovrin"), file("../../evil")}));
    }

    void refusesWhatIsNotAZip_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text") << QByteArray("not a zip archive at all");
        QTest::newRow("truncated header") << QByteArray("PK\x03\x04\x14\x00", 6);
    }
    void refusesWhatIsNotAZip()
    {
        QFETCH(QByteArray, bytes);
        QTemporaryDir dir;
        QFile archive(dir.filePath("Tovrin.zip"));
        QVERIFY(archive.open(QIODevice::WriteOnly));
        archive.write(bytes);
        archive.close();
        const auto entries = ArchiveListing::read(archive.fileName());
        QVERIFY(!entries.ok());
        QCOMPARE(entries.error().errorDescription(), QStringLiteral("Couldn't unpack the update."));
    }
};

QTEST_GUILESS_MAIN(TestArchiveListing)
#include "test_archive_listing.moc"
