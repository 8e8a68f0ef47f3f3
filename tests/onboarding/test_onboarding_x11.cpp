// test-locks: x11 secrets pulse
//
// The onboarding and settings windows on a real X server with a real window manager: real key
// presses (xdotool) into the sign-in step, the token in the real Secret Service, Ctrl+W, and
// screenshots of every step and tab in the light and the dark scheme under build-test/screenshots/.
#include "backend/BackendClient.h"
#include "backend/Keychain.h"
#include "session/AppSettings.h"
#include "support/LoopbackHttpServer.h"
#include "support/QuickTestUtil.h"
#include "support/SessionHarness.h"
#include "support/TestUtil.h"
#include "ui/onboarding/OnboardingWindow.h"
#include "ui/settings/SettingsWindow.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>

#include <memory>

using namespace QuickTestUtil;

namespace {

bool dark()
{
    return qEnvironmentVariable("TOVRIN_TEST_SCHEME") == QLatin1String("dark");
}

bool haveDisplay()
{
    return !qEnvironmentVariableIsEmpty("TOVRIN_TEST_X_DISPLAY");
}

bool xdotool(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

class TestOnboardingX11 : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void signInWithRealKeys();
    void firstLaunchOfTheApplication();
    void keyboardAlone();
    void screenshots();
    void screenshotsInTheDarkScheme();

private:
    void shoot(QQuickWindow *window, const QString &name);
};

void TestOnboardingX11::initTestCase()
{
    if (!haveDisplay())
        QSKIP("needs the X server of scripts/test-env.sh");
    QVERIFY2(!QStandardPaths::findExecutable("xdotool").isEmpty(), "xdotool (scripts/install-deps.sh)");
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
}

void TestOnboardingX11::signInWithRealKeys()
{
    TestUtil::isolateSettings();
    Keychain::remove();
    qunsetenv("TOVRIN_TOKEN");
    LoopbackHttpServer server;
    qputenv("TOVRIN_SERVER", server.url().toEncoded());
    server.routeJson("POST", "/auth/start", 200, R"({"devCode":"424242"})");
    server.routeJson("POST", "/auth/verify", 200, R"({"token":"x11-session-token","email":"jane@example.com"})");
    BackendClient backend;
    AppSettings settings;

    // A first launch: not onboarded, not signed in, so the flow starts at signing in.
    QVERIFY(!settings.onboarded());
    QVERIFY(!backend.isSignedIn());
    int finished = 0;
    OnboardingWindow onboarding(settings, backend, [&] { ++finished; });
    onboarding.show();
    QQuickWindow *window = onboarding.window();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    const QString id = QString::number(window->winId());
    QVERIFY(xdotool({"windowactivate", "--sync", id}));
    QTRY_VERIFY(window->isActive());
    QTRY_VERIFY(item(window, "emailField")->hasActiveFocus());

    QVERIFY(xdotool({"type", "--delay", "20", " Jane@Example.com"}));
    QTRY_COMPARE(item(window, "emailField")->property("text").toString(), QStringLiteral(" Jane@Example.com"));
    QVERIFY(xdotool({"key", "Return"}));
    QTRY_VERIFY(isShown(item(window, "codeField")));
    QCOMPARE(server.requests("/auth/start").first().json().value("email").toString(),
             QStringLiteral("Jane@Example.com"));
    QTRY_VERIFY(item(window, "codeField")->hasActiveFocus());
    QVERIFY(xdotool({"type", "--delay", "20", "424 242"}));
    QTRY_VERIFY(item(window, "verifyButton")->isEnabled());
    QVERIFY(xdotool({"key", "Return"}));

    QTRY_VERIFY(isShown(item(window, "permissionsStep")));
    QCOMPARE(server.requests("/auth/verify").first().json().value("code").toString(), QStringLiteral("424242"));
    QCOMPARE(Keychain::load(), std::optional<QString>(QStringLiteral("x11-session-token")));
    QVERIFY(backend.isSignedIn());
    QCOMPARE(settings.email(), QStringLiteral("jane@example.com"));

    // Ctrl+W closes (hides) the window; opening it again shows the same step.
    QVERIFY(xdotool({"key", "ctrl+w"}));
    QTRY_VERIFY(!window->isVisible());
    onboarding.show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QVERIFY(isShown(item(window, "permissionsStep")));
    QCOMPARE(finished, 0);
    Keychain::remove();
}

namespace {

QStringList xdotoolLines(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Serves the event loop (the loopback server runs on it) until `condition` or `timeoutMs`.
bool waitFor(const std::function<bool()> &condition, int timeoutMs = 15000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition() && !deadline.hasExpired())
        QTest::qWait(50);
    return condition();
}

} // namespace

void TestOnboardingX11::firstLaunchOfTheApplication()
{
    // The real application on a fresh account: its own empty settings, no stored token.
    QTemporaryDir config;
    Keychain::remove();
    LoopbackHttpServer server;
    server.routeJson("POST", "/auth/start", 200, R"({"devCode":"135790"})");
    server.routeJson("POST", "/auth/verify", 200, R"({"token":"first-launch-token","email":"sam@example.com"})");
    server.routeJson("GET", "/me", 200, R"({"email":"sam@example.com","minutesUsed":0,"minutesLimit":600})");

    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", config.path());
    env.insert("TOVRIN_SERVER", server.url().toString());
    env.remove("TOVRIN_TOKEN");
    env.remove("QT_QPA_PLATFORMTHEME");
    env.remove("QT_QUICK_BACKEND");
    env.insert("QT_QUICK_BACKEND", "software");
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.start(QStringLiteral(TOVRIN_BIN), {});
    QVERIFY(app.waitForStarted());
    auto stop = qScopeGuard([&] {
        app.terminate();
        if (!app.waitForFinished(10000))
            app.kill();
        Keychain::remove();
    });
    const QString pid = QString::number(app.processId());

    // Onboarding opens on its own, at signing in, with the address field focused.
    QStringList windows;
    QVERIFY(waitFor([&] {
        return !(windows = xdotoolLines({"search", "--onlyvisible", "--pid", pid, "--name", "^Tovrin$"})).isEmpty();
    }));
    const QString onboarding = windows.first();
    QVERIFY(xdotool({"windowactivate", "--sync", onboarding}));
    QTest::qWait(300);
    QVERIFY(xdotool({"type", "--delay", "25", "Sam@Example.com"}));
    QVERIFY(xdotool({"key", "Return"}));
    QVERIFY(waitFor([&] { return server.requests("/auth/start").size() == 1; }));
    QCOMPARE(server.requests("/auth/start").first().json().value("email").toString(),
             QStringLiteral("Sam@Example.com"));
    QTest::qWait(300); // the code field takes the focus as the phase appears
    QVERIFY(xdotool({"type", "--delay", "25", "135790"}));
    QVERIFY(xdotool({"key", "Return"}));
    QVERIFY(waitFor([&] { return server.requests("/auth/verify").size() == 1; }));
    QCOMPARE(server.requests("/auth/verify").first().json().value("email").toString(),
             QStringLiteral("sam@example.com"));
    QVERIFY(waitFor([] { return Keychain::load() == std::optional<QString>(QStringLiteral("first-launch-token")); }));

    // Permissions, resume and ready: each main button sits at the bottom trailing corner, inside
    // the 32 px margin of a window as tall as its step.
    for (int step = 0; step < 3; ++step) {
        QTest::qWait(300);
        int width = 0, height = 0;
        for (const QString &line : xdotoolLines({"getwindowgeometry", "--shell", onboarding})) {
            if (line.startsWith("WIDTH="))
                width = line.mid(6).toInt();
            if (line.startsWith("HEIGHT="))
                height = line.mid(7).toInt();
        }
        QVERIFY(width > 0 && height > 0);
        QVERIFY(xdotool({"mousemove", "--window", onboarding, QString::number(width - 32 - 30),
                         QString::number(height - 32 - 14), "click", "1"}));
    }
    // Onboarding is over: its window is gone, the overlay is mapped, and it is remembered.
    QStringList visible;
    QVERIFY(waitFor([&] {
        visible = xdotoolLines({"search", "--onlyvisible", "--pid", pid, ""});
        return !visible.isEmpty() && !visible.contains(onboarding);
    }));
    // Among them the overlay panel: our utility window, kept above the others.
    auto isOverlay = [](const QString &window) {
        QProcess xprop;
        xprop.start("xprop", {"-id", window, "WM_CLASS", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE"});
        xprop.waitForFinished(5000);
        const QByteArray props = xprop.readAllStandardOutput();
        return props.contains("\"tovrin\"") && props.contains("_NET_WM_WINDOW_TYPE_UTILITY") &&
               props.contains("_NET_WM_STATE_ABOVE");
    };
    QVERIFY(std::any_of(visible.begin(), visible.end(), isOverlay));
    QVERIFY(waitFor([&] {
        return QSettings(config.filePath("Tovrin/Tovrin.conf"), QSettings::IniFormat).value("onboarded").toBool();
    }));
    QCOMPARE(QSettings(config.filePath("Tovrin/Tovrin.conf"), QSettings::IniFormat).value("email").toString(),
             QStringLiteral("sam@example.com"));

    // Asked to end (as the desktop does at logout), it quits cleanly.
    app.terminate();
    QVERIFY(app.waitForFinished(15000));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);
}

// Real key presses only: Return through every step after signing in, Escape, and the settings
// window's tab keys.
void TestOnboardingX11::keyboardAlone()
{
    SessionHarness h;
    int finished = 0;
    {
        OnboardingWindow onboarding(h.settings, h.backend, [&] { ++finished; });
        QQuickWindow *window = onboarding.window();
        QCOMPARE(window->property("step").toInt(), 1); // signed in: permissions first
        onboarding.show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(xdotool({"windowactivate", "--sync", QString::number(window->winId())}));
        QTRY_VERIFY(window->isActive());
        for (int step : {2, 3}) {
            QVERIFY(xdotool({"key", "Return"}));
            QTRY_COMPARE(window->property("step").toInt(), step);
        }
        // Tab reaches the main button, which shows its focus ring.
        QQuickItem *main = item(window, "readyStep")->findChild<QQuickItem *>("mainButton");
        for (int i = 0; i < 10 && !main->property("visualFocus").toBool(); ++i) {
            QVERIFY(xdotool({"key", "Tab"}));
            QTest::qWait(50);
        }
        QVERIFY(main->property("visualFocus").toBool());
        shoot(window, "onboarding-main-button-focused");
        QVERIFY(xdotool({"key", "Return"}));
        QTRY_COMPARE(finished, 1);

        // Escape hides the window; the flow keeps its step.
        onboarding.show();
        QTRY_VERIFY(window->isActive());
        QVERIFY(xdotool({"key", "Escape"}));
        QTRY_VERIFY(!window->isVisible());
        QCOMPARE(window->property("step").toInt(), 3);
    }
    {
        SettingsWindow settings(h.c(), h.settings, h.backend, nullptr);
        QQuickWindow *window = settings.window();
        settings.show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(xdotool({"windowactivate", "--sync", QString::number(window->winId())}));
        QTRY_VERIFY(window->isActive());
        QObject *tabs = find(window, "tabs");
        const QList<std::pair<const char *, int>> presses{{"ctrl+Tab", 1},       {"ctrl+Tab", 2},   {"ctrl+Tab", 0},
                                                          {"ctrl+shift+Tab", 2}, {"ctrl+Prior", 1}, {"ctrl+Next", 2},
                                                          {"ctrl+Next", 0}};
        for (const auto &[keys, index] : presses) {
            QVERIFY(xdotool({"key", keys}));
            QTRY_COMPARE(tabs->property("currentIndex").toInt(), index);
        }
        QVERIFY(xdotool({"key", "Escape"}));
        QTRY_VERIFY(!window->isVisible());
    }
}

void TestOnboardingX11::shoot(QQuickWindow *window, const QString &name)
{
    QTest::qWait(800); // let the scene settle (busy indicators, focus frames)
    const QString path = saveScreenshot(window, name);
    QVERIFY2(QImage(path).size() == window->size() * window->devicePixelRatio(), qPrintable(path));
}

void TestOnboardingX11::screenshots()
{
    const QString scheme = dark() ? "dark" : "light";

    SessionHarness h;
    h.settings.setResume(QStringLiteral("Jane Doe\nStaff engineer, ten years of C++ and Qt.\n"
                                        "Led the rewrite of a trading platform's order book 😀🇫🇷"));
    h.settings.setJobDescription(QStringLiteral("Senior desktop engineer"));
    h.http.routeJson("POST", "/auth/start", 200, R"({"devCode":"424242"})");
    h.http.routeJson("POST", "/auth/verify", 400, R"({"error":"That code is wrong or has expired."})");
    h.http.routeJson("GET", "/me", 200, R"({"email":"jane@example.com","minutesUsed":12,"minutesLimit":600})");

    {
        qunsetenv("TOVRIN_TOKEN"); // signed out: the flow starts at signing in
        Keychain::remove();
        h.settings.setEmail("jane@example.com");
        OnboardingWindow onboarding(h.settings, h.backend, [] {});
        QQuickWindow *window = onboarding.window();
        onboarding.show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        shoot(window, "onboarding-1-signin-" + scheme);
        click(item(window, "sendCodeButton"));
        QTRY_VERIFY(isShown(item(window, "codeField")));
        type(item(window, "codeField"), "123456");
        QTest::keyClick(window, Qt::Key_Return);
        QTRY_VERIFY(isShown(item(window, "error")));
        shoot(window, "onboarding-2-code-" + scheme);
        for (int step = 1; step <= 3; ++step) {
            window->setProperty("step", step);
            if (step == 1) // the screen card as it is after the first press
                QMetaObject::invokeMethod(item(window, "permissionsStep"), [&] {
                    item(window, "permissionsStep")->setProperty("askedScreen", true);
                    item(window, "permissionsStep")->setProperty("screen", false);
                    item(window, "permissionsStep")->setProperty("micDenied", true);
                    item(window, "permissionsStep")->setProperty("mic", false);
                });
            shoot(window, QString("onboarding-%1-%2-%3")
                              .arg(step + 2)
                              .arg(QStringList{"", "permissions", "resume", "ready"}[step], scheme));
        }
    }
    qputenv("TOVRIN_TOKEN", "session-token");
    {
        SettingsWindow settingsWindow(h.c(), h.settings, h.backend, nullptr);
        QQuickWindow *window = settingsWindow.window();
        settingsWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        shoot(window, "settings-1-you-" + scheme);
        click(item(window, "behaviourTab"));
        // With the desktop's fonts the window grows to fit the tab: its last control is on screen.
        QQuickItem *last = item(window, "saveInterviewNotes");
        QTRY_VERIFY2(last->mapToScene({0, last->height()}).y() <= window->height() - 8,
                     qPrintable(QStringLiteral("%1 of %2").arg(last->mapToScene({0, last->height()}).y()).arg(window->height())));
        shoot(window, "settings-2-behaviour-" + scheme);
        click(item(window, "accountTab"));
        QTRY_VERIFY(isShown(item(window, "accountMinutes")));
        shoot(window, "settings-3-account-" + scheme);
    }
}

void TestOnboardingX11::screenshotsInTheDarkScheme()
{
    // The desktop's scheme is read when the first window is made, as on a real desktop, so the
    // dark one runs in a process of its own.
    if (dark())
        QSKIP("this is the dark run");
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TOVRIN_TEST_SCHEME", "dark");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {"screenshots"});
    QVERIFY(child.waitForFinished(120000));
    QCOMPARE(child.exitCode(), 0);
}

// Qt's software scene graph keeps a few theme-icon textures in a cycle past exit under the GTK
// platform theme (only indirect leaks, all inside Qt's image and texture code).
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:QImageData::create\nleak:QSGTexture::QSGTexture\nleak:QPlatformIntegration::createPlatformPixmap\n";
}

int main(int argc, char *argv[])
{
    if (haveDisplay()) {
        qputenv("DISPLAY", qgetenv("TOVRIN_TEST_X_DISPLAY"));
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("QT_QUICK_BACKEND", "software"); // Xvfb has no GL
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // The scheme comes the way a GNOME desktop hands it to Qt: the GTK platform theme reading
    // the GTK theme, light or dark.
    qputenv("QT_QPA_PLATFORMTHEME", "gtk3");
    qputenv("GTK_THEME", dark() ? "Adwaita:dark" : "Adwaita");
    QApplication app(argc, argv);
    TestOnboardingX11 test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_onboarding_x11.moc"
