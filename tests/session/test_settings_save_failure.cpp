// A settings file that can't be written: on a read-only file system, on a full disk (a small
// tmpfs mounted for the test; needs root, as the test environment has).
#include "support/SessionHarness.h"
#include "support/SmallDisk.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace {

bool run(const QString &program, const QStringList &args)
{
    return SmallDisk::run(program, args);
}

} // namespace

class SettingsSaveFailureTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void toldOnceAndKeptForTheSession_data()
    {
        QTest::addColumn<bool>("readOnly"); // else full
        QTest::addColumn<QString>("reason");
        QTest::newRow("read-only folder") << true << "is read-only";
        QTest::newRow("full disk") << false << "is full";
    }

    void toldOnceAndKeptForTheSession()
    {
        QFETCH(bool, readOnly);
        QFETCH(QString, reason);
        SmallDisk disk;
        if (!disk.mount())
            QSKIP("needs to mount a tmpfs (root)");
        QVERIFY(QDir(disk.path()).mkpath("Tovrin"));
        if (readOnly) {
            QVERIFY(disk.makeReadOnly());
        } else {
            // dd stops (and fails) when no byte more fits.
            run("dd", {"if=/dev/zero", "of=" + disk.path() + "/fill", "bs=1k"});
            QVERIFY(!run("sh", {"-c", "echo x > \"$1\"/probe", "sh", disk.path()}));
        }

        SessionHarness h([&](SessionHarness &) {
            QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, disk.path());
        });
        QVERIFY(!h.c().hasNotice());
        // Values already held from an earlier row would not be written again.
        const QString job = QStringLiteral("Staff engineer, payments, ") + QTest::currentDataTag();
        h.settings.setJobDescription(job);

        // Told, with the reason; the value holds for the session.
        QVERIFY(h.c().notice());
        QVERIFY2(h.c().notice()->contains(reason), qPrintable(*h.c().notice()));
        QVERIFY(h.c().notice()->contains(disk.path()));
        QCOMPARE(h.settings.jobDescription(), job);
        AppSettings another;
        QCOMPARE(another.jobDescription(), job);

        // Told once: the next failing change keeps quiet, and holds as well.
        h.c().clear();
        h.settings.setAutoAnswer(!h.settings.autoAnswer());
        const bool autoAnswer = h.settings.autoAnswer();
        h.settings.setCallAudioDevice(job);
        QVERIFY(!h.c().hasNotice());
        QCOMPARE(h.settings.autoAnswer(), autoAnswer);
        QCOMPARE(h.settings.callAudioDevice(), job);
        // Nothing reached the file.
        QVERIFY(!QFile::exists(disk.path() + "/Tovrin/Tovrin.conf") ||
                !QSettings(disk.path() + "/Tovrin/Tovrin.conf", QSettings::IniFormat).contains("jobDescription"));
    }
};

QTEST_GUILESS_MAIN(SettingsSaveFailureTest)
#include "test_settings_save_failure.moc"
