// Where an install goes and what the script is handed: pure path rules.
#include "update/InstallPlan.h"

#include <QTest>

class TestInstallPlan : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void plan_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<bool>("writable");
        QTest::addColumn<QString>("failure"); // empty: a plan
        const QString managed = "This copy of Tovrin is managed by your package manager; update it there.";
        QTest::newRow("per-user copy") << "/home/a/.local/opt/Tovrin/bin/tovrin" << true << "";
        QTest::newRow("awkward folder") << "/home/a/My \"Apps\" $HOME/Tovrin/bin/tovrin" << true << "";
        QTest::newRow("unclean path") << "/home/a//opt/./Tovrin/bin/tovrin" << true << "";
        QTest::newRow("package manager's copy") << "/usr/bin/tovrin" << true << managed;
        QTest::newRow("under /usr/lib") << "/usr/lib/tovrin/Tovrin/bin/tovrin" << true << managed;
        QTest::newRow("under /usr/local") << "/usr/local/Tovrin/bin/tovrin" << true << managed;
        QTest::newRow("a folder merely named usr-something") << "/usrdata/Tovrin/bin/tovrin" << true << "";
        QTest::newRow("read-only folder")
            << "/opt/Tovrin/bin/tovrin" << false << "Tovrin can't replace itself in /opt.";
        QTest::newRow("bundle at the root") << "/Tovrin/bin/tovrin" << true << "";
    }
    void plan()
    {
        QFETCH(QString, executable);
        QFETCH(bool, writable);
        QFETCH(QString, failure);
        const QUuid id = QUuid::fromString(QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
        const QString bundle = InstallPlan::bundleOf(executable);
        const auto plan =
            InstallPlan::make(bundle, writable ? InstallPlan::Access::Writable : InstallPlan::Access::ReadOnly, id);
        QCOMPARE(plan.ok(), failure.isEmpty());
        if (!plan) {
            QCOMPARE(plan.error().errorDescription(), failure);
            return;
        }
        const QString clean = QDir::cleanPath(executable + "/../..");
        const QString folder = QFileInfo(clean).path();
        QCOMPARE(plan.value().installed, clean);
        QCOMPARE(plan.value().staging, QDir(folder).filePath("tovrin-update-0f8fad5b-d9cb-469f-a165-70867728950e"));
        QCOMPARE(plan.value().archive, plan.value().staging + "/Tovrin.zip");
        QCOMPARE(plan.value().newBundle, plan.value().staging + "/Tovrin");
        QCOMPARE(plan.value().backup, clean + ".update-backup");
        QCOMPARE(InstallPlan::installedFromBackup(plan.value().backup), clean);
        QCOMPARE(InstallPlan::installedFromBackup(clean), QString());

        // The paths travel as positional parameters only, never as part of the program text.
        const QStringList arguments = plan.value().shellArguments(4242);
        QCOMPARE(arguments.size(), 8);
        QCOMPARE(arguments[0], QStringLiteral("-c"));
        QCOMPARE(arguments.mid(2), (QStringList{"tovrin-update", "4242", plan.value().installed, plan.value().newBundle,
                                                plan.value().staging, plan.value().backup}));
        QVERIFY(!arguments[1].contains(folder == "/" ? "Tovrin" : folder));
    }

    void backupNames_data()
    {
        QTest::addColumn<QString>("bundle");
        QTest::addColumn<QString>("installed");
        QTest::newRow("a backup") << "/opt/Tovrin.update-backup"
                                  << "/opt/Tovrin";
        QTest::newRow("not a backup") << "/opt/Tovrin"
                                      << "";
        QTest::newRow("only the suffix") << "/opt/.update-backup"
                                         << "";
        QTest::newRow("suffix alone") << ".update-backup"
                                      << "";
    }
    void backupNames()
    {
        QFETCH(QString, bundle);
        QFETCH(QString, installed);
        QCOMPARE(InstallPlan::installedFromBackup(bundle), installed);
    }
};

QTEST_GUILESS_MAIN(TestInstallPlan)
#include "test_install_plan.moc"
