// test-locks: secrets
#include "backend/BackendClient.h"
#include "support/CompanionPhone.h"
#include "support/HttpProbe.h"
#include "support/QuickTestUtil.h"
#include "support/TestUtil.h"
#include "support/TovrinServerProcess.h"
#include "ui/settings/PairingWindow.h"
#include "ui/settings/QrCode.h"

#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// The desktop's side of pairing a phone, against the real tovrin-server: the client's pairing
// and forgetting calls, and the pairing window's QR code read back by a real decoder (zbarimg)
// and used by a phone.
namespace {

// What zbarimg reads in the image at `path`; empty when it reads nothing.
QString decodeQr(const QString &path)
{
    // A zbarimg that can't be started, runs past 20 seconds or exits non-zero gives an empty
    // string, so a caller comparing against real text fails on the comparison.
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), path});
    if (!zbar.waitForFinished(20000) || zbar.exitCode() != 0)
        return {};
    // With --raw the text comes without a symbology prefix, but still ends in a newline, which
    // trimmed() takes off before the exact comparison.
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

} // namespace

// Qt Test runs init() and cleanup() around each test function, and around each data row too, so
// every row gets its own server process. The temporary directory belongs to the object, so the
// database path in it stays the same from one test to the next.
class TestCompanionDesktop : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void qrCodeReadsBack_data();
    void qrCodeReadsBack();
    void clientPairsAPhoneAndForgetsIt();
    void pairingWindowShowsTheLinkAsACode();

private:
    QByteArray signIn();

    QTemporaryDir m_data;
    // Declared after m_data, so it is destroyed first and the server is gone before its directory
    // is removed.
    std::unique_ptr<TovrinServerProcess> m_server;
};

void TestCompanionDesktop::init()
{
    m_server = std::make_unique<TovrinServerProcess>(
        QStringLiteral(TOVRIN_SERVER_BIN), QStringList{},
        QMap<QString, QString>{{"TOVRIN_SERVER_DEV", "1"}, {"TOVRIN_SERVER_DB", m_data.filePath("t.db")}});
    QVERIFY(m_server->start());
    // Both variables must be set before a test makes its BackendClient calls. signIn() asks the
    // server itself for the token, so it can only run once start() has succeeded.
    qputenv("TOVRIN_SERVER", m_server->url().toEncoded());
    qputenv("TOVRIN_TOKEN", signIn()); // no keychain needed
}

void TestCompanionDesktop::cleanup()
{
    // This also clears the bad token that clientPairsAPhoneAndForgetsIt() leaves behind.
    qunsetenv("TOVRIN_TOKEN");
    qunsetenv("TOVRIN_SERVER");
    m_server.reset();
}

// Signs in by two posts: the first reply carries the code in devCode, and the second trades it for
// a session token. A missing field gives an empty string, not an error here.
QByteArray TestCompanionDesktop::signIn()
{
    const auto post = [this](const char *path, const QJsonObject &body) {
        return HttpProbe::call("POST", QUrl(m_server->url().toString() + path), QJsonDocument(body).toJson()).json();
    };
    const QString code = post("/auth/start", {{"email", "kim@example.com"}}).value("devCode").toString();
    return post("/auth/verify", {{"email", "kim@example.com"}, {"code", code}}).value("token").toString().toUtf8();
}

void TestCompanionDesktop::qrCodeReadsBack_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("a pairing link") << QByteArray("https://tovrin.example.org/companion#0123456789abcdef0123456789abcdef");
    // This row is 104 bytes against 69 for the one above, and adds a bracketed IPv6 host and a
    // port.
    QTest::newRow("a long address") << QByteArray("http://[::1]:8787/a/b/c/d/e/f/companion#" + QByteArray(64, 'f'));
}

void TestCompanionDesktop::qrCodeReadsBack()
{
    QFETCH(QByteArray, text);
    // The skip ends the whole row, including the oversize check at the bottom, which doesn't use
    // zbarimg.
    if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty())
        QSKIP("no zbarimg (scripts/install-deps.sh installs zbar-tools)");
    const QImage image = QrCode::image(text, 6);
    QVERIFY(!image.isNull());
    QCOMPARE(image.width(), image.height());
    const QString path = m_data.filePath("code.png");
    QVERIFY(image.save(path));
    QCOMPARE(decodeQr(path), QString::fromUtf8(text));
    QVERIFY(QrCode::image(QByteArray(8000, 'x')).isNull()); // more than a code holds
}

void TestCompanionDesktop::clientPairsAPhoneAndForgetsIt()
{
    BackendClient client;
    const auto pairing = TestUtil::await(client.pairCompanion());
    QVERIFY(pairing && pairing->ok());
    const QUrl link = pairing->value().link;
    QCOMPARE(link.toString(QUrl::RemoveFragment), m_server->url().toString() + "/companion");
    QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(link.fragment()).hasMatch());
    QCOMPARE(pairing->value().expiresIn, 600);

    // The phone has to be paired and open before the forgetting, or the wait for closed() would
    // prove nothing. The 401 then shows that the old pairing can't be used to reconnect.
    CompanionPhone phone(m_server->port());
    QCOMPARE(phone.pair(link.fragment().toLatin1()), 200);
    QCOMPARE(phone.open(), 200);
    const auto forgot = TestUtil::await(client.forgetCompanions());
    QVERIFY(forgot && forgot->ok());
    QTRY_VERIFY_WITH_TIMEOUT(phone.closed(), 5000);
    QCOMPARE(phone.open(), 401);

    // Signed out: no link, and the client says why.
    qputenv("TOVRIN_TOKEN", "not-a-session");
    // The client is the one made under the good token, so this passes only if the token is looked
    // up again after construction.
    const auto refused = TestUtil::await(client.pairCompanion());
    QVERIFY(refused && !refused->ok());
    QCOMPARE(refused->error().kind(), BackendError::Kind::SignedOut);
}

void TestCompanionDesktop::pairingWindowShowsTheLinkAsACode()
{
    BackendClient client;
    PairingWindow window(client);
    window.show();
    QQuickWindow *view = window.window();
    QVERIFY(view);
    QQuickItem *link = QuickTestUtil::item(view, "pairingLink");
    QVERIFY(link);
    // The link arrives asynchronously; the "#" marks a complete one, since the secret is its
    // fragment.
    QTRY_VERIFY_WITH_TIMEOUT(link->property("text").toString().contains("#"), 10000);
    const QString first = link->property("text").toString();
    QVERIFY(first.startsWith(m_server->url().toString() + "/companion#"));
    QVERIFY(QuickTestUtil::isShown(QuickTestUtil::item(view, "pairingCode")));
    QVERIFY(QuickTestUtil::item(view, "pairingNote")->property("text").toString().contains("10 minutes"));
    QVERIFY(QuickTestUtil::isShown(QuickTestUtil::item(view, "pairingLoopback"))); // 127.0.0.1: no phone gets there
    QVERIFY(QuickTestUtil::checkKeyboardAndNames(view));
    const QString shot = QuickTestUtil::saveScreenshot(view, "companion-pairing-window");
    // Without zbarimg only this comparison is left out, and the rest of the test still runs.
    if (!QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty())
        QCOMPARE(decodeQr(shot), first); // the code on screen is the link shown

    // A phone uses what the window shows.
    CompanionPhone phone(m_server->port());
    // This must come before the click on newCode, while the first link is still the one on show.
    QCOMPARE(phone.pair(QUrl(first).fragment().toLatin1()), 200);

    QuickTestUtil::click(QuickTestUtil::item(view, "newCode"));
    // Being different isn't enough: an empty or interim text would pass, so the new text must also
    // contain "#".
    QTRY_VERIFY(link->property("text").toString() != first && link->property("text").toString().contains("#"));
    window.close();
    QTRY_COMPARE(link->property("text").toString(), QString()); // the link is not kept once closed
}

QTEST_MAIN(TestCompanionDesktop)
#include "test_companion_desktop.moc"
