#include "AppInfo.h"
#include "backend/Config.h"

#include <QTest>

class ConfigTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void serverURLFallsBackStepByStep_data()
    {
        QTest::addColumn<bool>("environmentSet");
        QTest::addColumn<QString>("environment");
        QTest::addColumn<QString>("builtIn");
        QTest::addColumn<QString>("expected");
        const QString placeholder = QStringLiteral("__TOVRIN_SERVER_URL__");
        const QString fallback = QStringLiteral("http://127.0.0.1:8787");

        QTest::newRow("environment wins") << true << "http://gateway.test:9000" << "https://built.test" << "http://gateway.test:9000";
        QTest::newRow("environment path kept") << true << "https://gateway.test/api/" << placeholder << "https://gateway.test/api/";
        QTest::newRow("unset, placeholder") << false << "" << placeholder << fallback;
        QTest::newRow("empty, placeholder") << true << "" << placeholder << fallback;
        QTest::newRow("empty, built-in") << true << "" << "https://built.test" << "https://built.test";
        QTest::newRow("not a URL") << true << "not a url" << "https://built.test" << "https://built.test";
        QTest::newRow("no scheme") << true << "gateway.test:9000" << placeholder << fallback;
        QTest::newRow("no host") << true << "http://" << placeholder << fallback;
        QTest::newRow("untrimmed is not a URL") << true << " http://gateway.test" << placeholder << fallback;
        QTest::newRow("built-in unfilled variant") << false << "" << "__https://built.test" << fallback;
        QTest::newRow("built-in not a URL") << false << "" << "built test" << fallback;
        QTest::newRow("built-in with path") << false << "" << "https://built.test/v1" << "https://built.test/v1";
    }

    void serverURLFallsBackStepByStep()
    {
        QFETCH(bool, environmentSet);
        QFETCH(QString, environment);
        QFETCH(QString, builtIn);
        QFETCH(QString, expected);
        QCOMPARE(Config::serverURL(environmentSet ? &environment : nullptr, builtIn), QUrl(expected));
    }

    void serverURLReadsTheEnvironmentEveryTime()
    {
        qputenv("TOVRIN_SERVER", "http://127.0.0.1:1234/base");
        QCOMPARE(Config::serverURL(), QUrl(QStringLiteral("http://127.0.0.1:1234/base")));
        qputenv("TOVRIN_SERVER", "");
        QCOMPARE(Config::serverURL(), Config::serverURL(nullptr, QString::fromUtf8(AppInfo::serverURL)));
        qunsetenv("TOVRIN_SERVER");
        QCOMPARE(Config::serverURL(), Config::serverURL(nullptr, QString::fromUtf8(AppInfo::serverURL)));
    }

    void appVersion_data()
    {
        QTest::addColumn<QString>("builtIn");
        QTest::addColumn<QString>("expected");
        QTest::newRow("version") << "1.4.2" << "1.4.2";
        QTest::newRow("placeholder") << "__VERSION__" << "0.0.0";
        QTest::newRow("none") << "" << "0.0.0";
    }

    void appVersion()
    {
        QFETCH(QString, builtIn);
        QFETCH(QString, expected);
        QCOMPARE(Config::appVersion(builtIn), expected);
    }

    void appVersionIsTheProjectVersion()
    {
        QCOMPARE(Config::appVersion(), QString::fromUtf8(AppInfo::shortVersion));
        QVERIFY(!Config::appVersion().startsWith(QLatin1String("__")));
    }
};

QTEST_GUILESS_MAIN(ConfigTest)
#include "test_config.moc"
