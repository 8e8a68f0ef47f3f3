// Checks against the loopback product server, answered through the real modal alerts.
#include "UpdateFixture.h"
#include "support/LoopbackHttpServer.h"
#include "update/Updater.h"

#include <QApplication>
#include <QTcpServer>
#include <QTest>

using UpdateFixture::AlertDriver;

namespace {

Updater::Dependencies inertDependencies()
{
    // A check never installs here: the prompt is answered "Later".
    return {[] { return QString(); }, [] { return qint64(0); }, [] {}, {}};
}

QByteArray manifest(const QByteArray &version, const QByteArray &extra = {})
{
    return R"({"version":")" + version + R"(","zip":"releases/Tovrin.zip","sha256":"00")" + extra + "}";
}

} // namespace

class TestUpdateCheck : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void outcomes_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("userInitiated");
        QTest::addColumn<QString>("text");        // empty: no alert at all
        QTest::addColumn<QString>("informative"); // "*": any non-empty description
        const QString restart = "Tovrin will restart to finish updating.";
        const QString invalid = "The release information from the server is not valid.";

        QTest::newRow("by hand, up to date") << 200 << manifest("0.1.0") << true << "You're up to date"
                                             << "Tovrin 0.1.0 is the latest version.";
        QTest::newRow("background, up to date") << 200 << manifest("0.1.0") << false << ""
                                                << "";
        QTest::newRow("by hand, older") << 200 << manifest("0.0.9") << true << "You're up to date"
                                        << "Tovrin 0.1.0 is the latest version.";
        QTest::newRow("newer with notes")
            << 200 << manifest("0.2", R"(,"notes":"Faster answers.\nFixes.")") << true << "Tovrin 0.2 is available"
            << "Faster answers.\nFixes.\n\n" + restart;
        QTest::newRow("newer without notes")
            << 200 << manifest("0.10.0") << true << "Tovrin 0.10.0 is available" << restart;
        QTest::newRow("newer, null notes")
            << 200 << manifest("1.0", R"(,"notes":null)") << true << "Tovrin 1.0 is available" << restart;
        QTest::newRow("newer on a background check")
            << 200 << manifest("2.0-beta") << false << "Tovrin 2.0-beta is available" << restart;
        QTest::newRow("status not examined") << 404 << manifest("3.0") << false << "Tovrin 3.0 is available" << restart;
        QTest::newRow("by hand, error page")
            << 502 << QByteArray("<html>Bad Gateway</html>") << true << "Couldn't check for updates" << invalid;
        QTest::newRow("background, error page") << 502 << QByteArray("<html>Bad Gateway</html>") << false << ""
                                                << "";
        QTest::newRow("by hand, missing sha256")
            << 200 << QByteArray(R"({"version":"9","zip":"z"})") << true << "Couldn't check for updates" << invalid;
        QTest::newRow("by hand, missing zip")
            << 200 << QByteArray(R"({"version":"9","sha256":"00"})") << true << "Couldn't check for updates" << invalid;
        QTest::newRow("by hand, missing version")
            << 200 << QByteArray(R"({"zip":"z","sha256":"00"})") << true << "Couldn't check for updates" << invalid;
        QTest::newRow("background, missing version") << 200 << QByteArray(R"({"zip":"z","sha256":"00"})") << false << ""
                                                     << "";
    }
    void outcomes()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, userInitiated);
        QFETCH(QString, text);
        QFETCH(QString, informative);

        LoopbackHttpServer server;
        qputenv("TOVRIN_SERVER", server.url().toEncoded());
        server.route("GET", "/releases/latest.json", LoopbackHttpServer::Script::json(status, body));
        AlertDriver alerts([](const AlertDriver::Alert &) { return QStringLiteral("Later"); });
        Updater updater(inertDependencies());
        updater.check(userInitiated);

        QTRY_COMPARE(server.requests("/releases/latest.json").size(), 1);
        if (text.isEmpty()) {
            QTest::qWait(400);
            QVERIFY(alerts.alerts().isEmpty());
            return;
        }
        QTRY_COMPARE(alerts.alerts().size(), 1);
        const AlertDriver::Alert alert = alerts.alerts().first();
        QCOMPARE(alert.text, text);
        QCOMPARE(alert.informativeText, informative);
        if (text.endsWith("is available")) {
            QCOMPARE(alert.buttons, (QStringList{"Install Update", "Later"}));
            QCOMPARE(alert.defaultButton, QStringLiteral("Install Update"));
        }
        QTest::qWait(200);
        QCOMPARE(alerts.alerts().size(), 1); // "Later" starts nothing
        QCOMPARE(server.requests().size(), 1);
    }

    void request()
    {
        LoopbackHttpServer server;
        server.route("GET", "/api/releases/latest.json", LoopbackHttpServer::Script::json(200, manifest("0.1")));
        AlertDriver alerts;
        Updater updater(inertDependencies());
        for (const char *base : {"/api", "/api/"}) {
            qputenv("TOVRIN_SERVER", server.url().toEncoded() + base);
            updater.check(true);
        }
        QTRY_COMPARE(alerts.alerts().size(), 2);
        const auto requests = server.requests("/api/releases/latest.json");
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[0].method, QByteArray("GET"));
        QCOMPARE(alerts.alerts()[1].text, QStringLiteral("You're up to date"));
    }

    // Nothing listens: by hand the transport error is described, in the background nothing shows.
    void unreachable()
    {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        qputenv("TOVRIN_SERVER", "http://127.0.0.1:" + QByteArray::number(port));
        AlertDriver alerts;
        Updater updater(inertDependencies());
        updater.check(false);
        updater.check(true);
        QTRY_COMPARE(alerts.alerts().size(), 1);
        QTest::qWait(300);
        QCOMPARE(alerts.alerts().size(), 1);
        QCOMPARE(alerts.alerts()[0].text, QStringLiteral("Couldn't check for updates"));
        QVERIFY(alerts.alerts()[0].informativeText.contains("refused", Qt::CaseInsensitive));
    }

    // startChecking checks at once, in the background.
    void startChecking()
    {
        LoopbackHttpServer server;
        qputenv("TOVRIN_SERVER", server.url().toEncoded());
        server.route("GET", "/releases/latest.json", LoopbackHttpServer::Script::json(200, manifest("0.1.0")));
        AlertDriver alerts;
        Updater updater(inertDependencies());
        updater.startChecking();
        QTRY_COMPARE(server.requests("/releases/latest.json").size(), 1);
        QTest::qWait(300);
        QVERIFY(alerts.alerts().isEmpty());
    }
};

QTEST_MAIN(TestUpdateCheck)
#include "test_update_check.moc"
