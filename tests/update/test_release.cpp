// The pure parts of a check: the version rule and the manifest decoder.
#include "update/Release.h"
#include "update/Updater.h"

#include <QTest>

class TestRelease : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void versionComparison_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("newer");
        QTest::newRow("1.10 over 1.9") << "1.10"
                                       << "1.9" << true;
        QTest::newRow("1.9 under 1.10") << "1.9"
                                        << "1.10" << false;
        QTest::newRow("1.2 vs 1.2.0") << "1.2"
                                      << "1.2.0" << false;
        QTest::newRow("1.2.0 vs 1.2") << "1.2.0"
                                      << "1.2" << false;
        QTest::newRow("1.2.1 over 1.2") << "1.2.1"
                                        << "1.2" << true;
        QTest::newRow("2.0-beta over 1.9") << "2.0-beta"
                                           << "1.9" << true;
        QTest::newRow("1.0 vs 1.0") << "1.0"
                                    << "1.0" << false;
        QTest::newRow("1.2.3-beta vs 1.2.0") << "1.2.3-beta"
                                             << "1.2.0" << false;
        QTest::newRow("double dot counts once") << "1..3"
                                                << "1.2" << true;
        QTest::newRow("leading and trailing dots") << ".2."
                                                   << "1" << true;
        QTest::newRow("explicit plus sign") << "+2"
                                            << "1" << true;
        QTest::newRow("negative component") << "1.-1"
                                            << "1.0" << false;
        QTest::newRow("negative under missing") << "1.0"
                                                << "1.-1" << true;
        QTest::newRow("lone sign is 0") << "1.-"
                                        << "1.0" << false;
        QTest::newRow("space is not a number") << "1. 5"
                                               << "1.0" << false;
        QTest::newRow("letters are 0") << "1.x"
                                       << "1.0" << false;
        QTest::newRow("overflow is 0") << "1.99999999999999999999"
                                       << "1.1" << false;
        QTest::newRow("largest 64-bit value parses") << "1.9223372036854775807"
                                                     << "1.1" << true;
        QTest::newRow("empty vs zero") << ""
                                       << "0" << false;
        QTest::newRow("anything over empty") << "0.0.1"
                                             << "" << true;
        QTest::newRow("long list") << "1.2.3.4.5.6"
                                   << "1.2.3.4.5" << true;
        QTest::newRow("unicode digits are not digits") << QString::fromUtf8("1.\u0663") << "1.0" << false;
    }
    void versionComparison()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, newer);
        QCOMPARE(Updater::isNewer(a, b), newer);
    }

    void decode_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("notes");     // "<none>" when absent
        QTest::addColumn<QString>("signature"); // "<none>" when absent
        const QString none = QStringLiteral("<none>");
        QTest::newRow("all four") << QByteArray(R"({"version":"2.0","zip":"z","sha256":"ab","notes":"New"})") << true
                                  << "New" << none;
        QTest::newRow("without notes") << QByteArray(R"({"version":"2.0","zip":"z","sha256":"ab"})") << true << none
                                       << none;
        QTest::newRow("null notes") << QByteArray(R"({"version":"2.0","zip":"z","sha256":"ab","notes":null})") << true
                                    << none << none;
        QTest::newRow("empty notes are notes")
            << QByteArray(R"({"version":"2.0","zip":"z","sha256":"ab","notes":""})") << true << "" << none;
        QTest::newRow("signature kept") << QByteArray(R"({"version":"2.0","zip":"z","sha256":"ab","signature":"sig"})")
                                        << true << none << "sig";
        QTest::newRow("unknown members ignored")
            << QByteArray(R"({"version":"2.0","zip":"z","sha256":"ab","size":5,"x":{}})") << true << none << none;
        QTest::newRow("missing version") << QByteArray(R"({"zip":"z","sha256":"ab"})") << false << none << none;
        QTest::newRow("missing zip") << QByteArray(R"({"version":"2.0","sha256":"ab"})") << false << none << none;
        QTest::newRow("missing sha256") << QByteArray(R"({"version":"2.0","zip":"z"})") << false << none << none;
        QTest::newRow("version as number")
            << QByteArray(R"({"version":2,"zip":"z","sha256":"ab"})") << false << none << none;
        QTest::newRow("notes as number") << QByteArray(R"({"version":"2","zip":"z","sha256":"ab","notes":1})") << false
                                         << none << none;
        QTest::newRow("signature as list")
            << QByteArray(R"({"version":"2","zip":"z","sha256":"ab","signature":[]})") << false << none << none;
        QTest::newRow("array") << QByteArray(R"([{"version":"2.0","zip":"z","sha256":"ab"}])") << false << none << none;
        QTest::newRow("error page") << QByteArray("<html><body>502 Bad Gateway</body></html>") << false << none << none;
        QTest::newRow("empty body") << QByteArray() << false << none << none;
        QTest::newRow("cut off") << QByteArray("{\"version\":\"2.0\",\"zip\":\"z\",\"sha2") << false << none << none;
    }
    void decode()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, notes);
        QFETCH(QString, signature);
        const Result<Release> release = Release::decode(body);
        QCOMPARE(release.ok(), ok);
        if (!ok) {
            QCOMPARE(release.error().errorDescription(),
                     QStringLiteral("The release information from the server is not valid."));
            return;
        }
        QCOMPARE(release.value().version, QStringLiteral("2.0"));
        QCOMPARE(release.value().notes.value_or(QStringLiteral("<none>")), notes);
        QCOMPARE(release.value().signature.value_or(QStringLiteral("<none>")), signature);
    }
};

QTEST_GUILESS_MAIN(TestRelease)
#include "test_release.moc"
