// test-locks: x11 secrets statusnotifier
#include "app/AppDelegate.h"
#include "backend/Keychain.h"
#include "desktop/tray/TrayIcon.h"
#include "support/DelegateHarness.h"
#include "support/FakeStatusNotifierWatcher.h"
#include "support/XTestSession.h"
#include "ui/onboarding/OnboardingWindow.h"
#include "ui/overlay/OverlayPanel.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDeadlineTimer>
#include <QIcon>
#include <QPixmap>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

QStringList rows(const char *listening, const char *overlay, const char *account)
{
    return {QString::fromUtf8(listening),
            "Answer Now    Ctrl+Alt+Return",
            QString::fromUtf8(overlay),
            "Show Answers on Your Phone…",
            "Save Interview Notes…",
            "",
            "Settings…",
            "Check for Updates…",
            QString::fromUtf8(account),
            "",
            "Quit Tovrin"};
}

} // namespace

// The tray icon as a StatusNotifierItem, its menu read the way a tray host reads it: over D-Bus.
// One process can only ever pick one tray back end, so the no-tray path is tested elsewhere.
class TestTray : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void theMenuFollowsTheStateOverDBus();
    void theIconIsTheSpeechBubble();
};

void TestTray::init()
{
    if (!qEnvironmentVariableIsSet("TOVRIN_TEST_X_DISPLAY"))
        QSKIP("needs the X server and bus of scripts/test-env.sh");
}

void TestTray::theMenuFollowsTheStateOverDBus()
{
    DelegateHarness::Options options;
    options.trayWait = std::chrono::seconds(60);
    DelegateHarness h(options);
    h.d().start();

    // No tray yet: no tray query is made (it would fix Qt on XEmbed for good).
    QTest::qWait(300);
    QVERIFY(!h.d().trayIcon().exists());

    // The tray starts late, as at login.
    FakeStatusNotifierWatcher watcher;
    QSignalSpy shown(&h.d().trayIcon(), &TrayIcon::shown);
    QTRY_COMPARE(watcher.items().size(), 1);
    QCOMPARE(shown.size(), 1);
    QVERIFY(h.told.isEmpty());
    const QString item = watcher.items().first();

    QCOMPARE(FakeStatusNotifierWatcher::menuRows(item),
             rows("Start Listening    Ctrl+Alt+S", "Hide Overlay    Ctrl+Alt+Space", "Sign Out"));

    QVERIFY(h.h().startConnected());
    QTRY_COMPARE(FakeStatusNotifierWatcher::menuRows(item).value(0), QStringLiteral("Stop Listening    Ctrl+Alt+S"));

    // A click on a row runs its action; the title follows.
    QVERIFY(FakeStatusNotifierWatcher::clickRow(item, "Stop Listening    Ctrl+Alt+S"));
    QTRY_VERIFY(!h.h().c().isRunning());
    QVERIFY(FakeStatusNotifierWatcher::clickRow(item, "Hide Overlay    Ctrl+Alt+Space"));
    QTRY_VERIFY(!h.d().overlay().isVisible());
    QTRY_COMPARE(FakeStatusNotifierWatcher::menuRows(item),
                 rows("Start Listening    Ctrl+Alt+S", "Show Overlay    Ctrl+Alt+Space", "Sign Out"));

    // A left click (the host's Activate) shows the overlay, another hides it.
    const auto activate = [&] {
        QDBusMessage call =
            QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"),
                                           QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Activate"));
        call << 0 << 0;
        // The item is served by this very process: wait while serving it.
        QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call);
        QDeadlineTimer deadline(5000);
        while (!pending.isFinished() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        return pending.isFinished() && !pending.isError();
    };
    QVERIFY(activate());
    QTRY_VERIFY(h.d().overlay().isVisible());
    QVERIFY(activate());
    QTRY_VERIFY(!h.d().overlay().isVisible());

    // The server no longer takes the token: the menu says "Sign In…" at once, with nothing else
    // signed out by hand.
    QSignalSpy signedOut(&h.d(), &AppDelegate::signedOut);
    h.h().http.routeJson("GET", "/me", 401, R"({"error":"expired"})");
    const QFuture<Result<Account>> account = h.h().backend.account();
    QTRY_VERIFY(account.isFinished());
    QVERIFY(!account.result().ok());
    QTRY_COMPARE(FakeStatusNotifierWatcher::menuRows(item),
                 rows("Start Listening    Ctrl+Alt+S", "Show Overlay    Ctrl+Alt+Space", "Sign In…"));
    QCOMPARE(signedOut.size(), 0);

    // Signed in again (as the sign-in step does), then signed out from the menu.
    Keychain::save(QStringLiteral("session-token"));
    Q_EMIT h.h().backend.signedInChanged();
    QTRY_COMPARE(FakeStatusNotifierWatcher::menuRows(item),
                 rows("Start Listening    Ctrl+Alt+S", "Show Overlay    Ctrl+Alt+Space", "Sign Out"));
    QVERIFY(FakeStatusNotifierWatcher::clickRow(item, "Sign Out"));
    QTRY_COMPARE(signedOut.size(), 1);
    QTRY_COMPARE(FakeStatusNotifierWatcher::menuRows(item),
                 rows("Start Listening    Ctrl+Alt+S", "Show Overlay    Ctrl+Alt+Space", "Sign In…"));
    // "Sign In…" opens onboarding.
    h.d().onboardingWindow()->close();
    QVERIFY(FakeStatusNotifierWatcher::clickRow(item, "Sign In…"));
    QTRY_VERIFY(h.d().onboardingWindow()->isVisible());
}

void TestTray::theIconIsTheSpeechBubble()
{
    const QPixmap icon = QIcon(QStringLiteral(":/tovrin/desktop/tray/icons/tray.svg")).pixmap(64, 64);
    QVERIFY(!icon.isNull());
    QCOMPARE(icon.size(), QSize(64, 64));
    // For a look by eye, beside the other screenshots of the build.
    QVERIFY(icon.save(QCoreApplication::applicationDirPath() + QStringLiteral("/../tray-icon.png")));
}

int main(int argc, char **argv)
{
    XTestSession::useTestDisplay();
    // The windows' content plays no part here; the software renderer keeps the GL driver (and the
    // allocations it never frees) out of the leak check.
    qputenv("QT_QUICK_BACKEND", "software");
    QApplication app(argc, argv);
    TestTray test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_tray.moc"
