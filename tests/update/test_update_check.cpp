// Checks against the loopback product server, observed through the updater's signals.
#include "UpdateFixture.h"
#include "support/LoopbackHttpServer.h"
#include "update/Updater.h"

#include <QApplication>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

namespace {

// What the updater reported, in order: "offer <version>|<notes>" or "<text>|<details>".
struct Reports {
    explicit Reports(Updater &updater)
    {
        QObject::connect(&updater, &Updater::updateAvailable, [this](const Release &release) {
            seen << "offer " + release.version + "|" + release.notes.value_or(QString());
        });
        QObject::connect(&updater, &Updater::checkAnswered,
                         [this](const QString &text, const QString &details) { seen << text + "|" + details; });
    }
    QStringList seen;
};

// A marked bundle the running copy pretends to be; a check never installs by itself.
Updater::Dependencies inertDependencies(const QString &executable = {})
{
    static QTemporaryDir folder;
    static const bool made = UpdateFixture::makeBundle(folder.filePath("Tovrin"), "installed");
    Q_UNUSED(made);
    const QString running = executable.isNull() ? folder.filePath("Tovrin/bin/tovrin") : executable;
    return {[running] { return running; }, [] { return qint64(0); }, [] {}, {}};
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
        QTest::addColumn<QString>("report"); // empty: nothing reported
        const QString invalid = "Couldn't check for updates|The release information from the server is not valid.";

        QTest::newRow("by hand, up to date")
            << 200 << manifest("0.1.0") << true << "You're up to date|Tovrin 0.1.0 is the latest version.";
        QTest::newRow("background, up to date") << 200 << manifest("0.1.0") << false << "";
        QTest::newRow("by hand, older")
            << 200 << manifest("0.0.9") << true << "You're up to date|Tovrin 0.1.0 is the latest version.";
        QTest::newRow("newer with notes") << 200 << manifest("0.2", R"(,"notes":"Faster answers.\nFixes.")") << true
                                          << "offer 0.2|Faster answers.\nFixes.";
        QTest::newRow("newer without notes") << 200 << manifest("0.10.0") << true << "offer 0.10.0|";
        QTest::newRow("newer, null notes") << 200 << manifest("1.0", R"(,"notes":null)") << true << "offer 1.0|";
        QTest::newRow("newer on a background check") << 200 << manifest("2.0-beta") << false << "offer 2.0-beta|";
        QTest::newRow("status not examined") << 500 << manifest("3.0") << false << "offer 3.0|";
        QTest::newRow("by hand, nothing published") << 404 << manifest("3.0") << true
                                                    << "Couldn't check for updates|No release of Tovrin is published "
                                                       "on this server.";
        QTest::newRow("background, nothing published") << 404 << QByteArray("Not Found") << false << "";
        QTest::newRow("by hand, error page") << 502 << QByteArray("<html>Bad Gateway</html>") << true << invalid;
        QTest::newRow("background, error page") << 502 << QByteArray("<html>Bad Gateway</html>") << false << "";
        QTest::newRow("by hand, missing sha256") << 200 << QByteArray(R"({"version":"9","zip":"z"})") << true << invalid;
        QTest::newRow("by hand, missing zip") << 200 << QByteArray(R"({"version":"9","sha256":"00"})") << true << invalid;
        QTest::newRow("by hand, missing version")
            << 200 << QByteArray(R"({"zip":"z","sha256":"00"})") << true << invalid;
        QTest::newRow("background, missing version")
            << 200 << QByteArray(R"({"zip":"z","sha256":"00"})") << false << "";
    }
    void outcomes()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, userInitiated);
        QFETCH(QString, report);

        LoopbackHttpServer server;
        qputenv("TOVRIN_SERVER", server.url().toEncoded());
        server.route("GET", "/releases/latest.json", LoopbackHttpServer::Script::json(status, body));
        Updater updater(inertDependencies());
        Reports reports(updater);
        updater.check(userInitiated);

        QTRY_COMPARE(server.requests("/releases/latest.json").size(), 1);
        if (report.isEmpty()) {
            QTest::qWait(400);
            QCOMPARE(reports.seen, QStringList());
            return;
        }
        QTRY_COMPARE(reports.seen, QStringList{report});
        QTest::qWait(200);
        QCOMPARE(reports.seen.size(), 1); // an offer starts nothing by itself
        QCOMPARE(server.requests().size(), 1);
    }

    void request()
    {
        LoopbackHttpServer server;
        server.route("GET", "/api/releases/latest.json", LoopbackHttpServer::Script::json(200, manifest("0.1")));
        Updater updater(inertDependencies());
        Reports reports(updater);
        for (const char *base : {"/api", "/api/"}) {
            qputenv("TOVRIN_SERVER", server.url().toEncoded() + base);
            updater.check(true);
        }
        QTRY_COMPARE(reports.seen.size(), 2);
        const auto requests = server.requests("/api/releases/latest.json");
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[0].method, QByteArray("GET"));
        QVERIFY(reports.seen[1].startsWith("You're up to date|"));
    }

    // Nothing listens: by hand the transport error is described, in the background nothing shows.
    void unreachable()
    {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        qputenv("TOVRIN_SERVER", "http://127.0.0.1:" + QByteArray::number(port));
        Updater updater(inertDependencies());
        Reports reports(updater);
        updater.check(false);
        updater.check(true);
        QTRY_COMPARE(reports.seen.size(), 1);
        QTest::qWait(300);
        QCOMPARE(reports.seen.size(), 1);
        QVERIFY(reports.seen[0].startsWith("Couldn't check for updates|"));
        QVERIFY(reports.seen[0].contains("refused", Qt::CaseInsensitive));
    }

    // startChecking checks at once, in the background.
    void startChecking()
    {
        LoopbackHttpServer server;
        qputenv("TOVRIN_SERVER", server.url().toEncoded());
        server.route("GET", "/releases/latest.json", LoopbackHttpServer::Script::json(200, manifest("0.1.0")));
        Updater updater(inertDependencies());
        Reports reports(updater);
        updater.startChecking();
        QTRY_COMPARE(server.requests("/releases/latest.json").size(), 1);
        QTest::qWait(300);
        QCOMPARE(reports.seen, QStringList());
    }

    // A copy that is not a marked bundle, or one under /usr, is never offered an install: the
    // background check asks nothing, a check by hand says where updates come from.
    void copiesThatCantUpdateThemselves_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("where");
        const QString download = "This copy of Tovrin can't update itself; download the new version from <server>.";
        QTest::newRow("package manager") << "/usr/bin/tovrin"
                                         << "Tovrin was installed by your package manager; update it there.";
        QTest::newRow("/usr/local") << "/usr/local/bin/tovrin" << download;
        QTest::newRow("build tree") << QString(TOVRIN_BIN) << download;
    }
    void copiesThatCantUpdateThemselves()
    {
        QFETCH(QString, executable);
        QFETCH(QString, where);
        LoopbackHttpServer server;
        qputenv("TOVRIN_SERVER", server.url().toEncoded());
        where.replace("<server>", server.url().toString());
        server.route("GET", "/releases/latest.json", LoopbackHttpServer::Script::json(200, manifest("5.0")));
        server.route("GET", "/releases/latest.json", LoopbackHttpServer::Script::json(200, manifest("0.1.0")));
        Updater updater(inertDependencies(executable));
        Reports reports(updater);
        updater.startChecking();
        QTest::qWait(300);
        QVERIFY(server.requests().isEmpty());
        updater.check(true);
        QTRY_COMPARE(reports.seen, QStringList{"Tovrin 5.0 is available|" + where});
        updater.check(true);
        QTRY_COMPARE(reports.seen.size(), 2);
        QCOMPARE(reports.seen[1], "You're up to date|Tovrin 0.1.0 is the latest version.\n\n" + where);
    }
};

QTEST_GUILESS_MAIN(TestUpdateCheck)
#include "test_update_check.moc"
