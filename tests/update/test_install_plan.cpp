// Where an install goes and what the hand-over is handed: pure path rules.
#include "update/HandOver.h"
#include "update/InstallPlan.h"

#include <QTest>

class TestInstallPlan : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void plan_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::newRow("per-user copy") << "/home/a/.local/opt/Tovrin/bin/tovrin";
        QTest::newRow("awkward folder") << "/home/a/My \"Apps\" $HOME/Tovrin/bin/tovrin";
        QTest::newRow("unclean path") << "/home/a//opt/./Tovrin/bin/tovrin";
        QTest::newRow("bundle at the root") << "/Tovrin/bin/tovrin";
    }
    void plan()
    {
        QFETCH(QString, executable);
        const QUuid id = QUuid::fromString(QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
        const QString bundle = InstallPlan::bundleOf(executable);
        const InstallPlan plan = InstallPlan::make(bundle, id);
        const QString clean = QDir::cleanPath(executable + "/../..");
        const QString folder = QFileInfo(clean).path();
        QCOMPARE(plan.installed, clean);
        QCOMPARE(plan.staging, QDir(folder).filePath("tovrin-update-0f8fad5b-d9cb-469f-a165-70867728950e"));
        QCOMPARE(plan.archive, plan.staging + "/Tovrin.zip");
        QCOMPARE(plan.newBundle, plan.staging + "/Tovrin");
        QCOMPARE(plan.backup, clean + ".update-backup");
        QCOMPARE(InstallPlan::installedFromBackup(plan.backup), clean);
        QCOMPARE(InstallPlan::installedFromBackup(clean), QString());
    }

    // Each path is an argument of its own, whatever it holds; a malformed list is refused.
    void handOverArguments()
    {
        HandOver::Request request{42, "/h/My \"Apps\" $HOME/Tovrin", "/h/x/tovrin-update-1/Tovrin", "/h/x/tovrin-update-1",
                                  "/h/.local/share/n.txt", "9.0", "0.1.0", 1500};
        const QStringList arguments = request.arguments();
        QCOMPARE(arguments.size(), 9);
        QCOMPARE(arguments[2], request.installed);
        HandOver::Request parsed;
        QVERIFY(HandOver::Request::parse(arguments, parsed));
        QCOMPARE(parsed.arguments(), arguments);
        for (const int at : {1, 2, 5, 8}) {
            QStringList broken = arguments;
            broken[at] = at == 1 || at == 8 ? "x" : "relative/path";
            QVERIFY2(!HandOver::Request::parse(broken, parsed), qPrintable(QString::number(at)));
        }
        QVERIFY(!HandOver::Request::parse(arguments.mid(0, 8), parsed));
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
