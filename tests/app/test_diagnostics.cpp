// test-locks: x11 portal statusnotifier
#include "support/FakeShortcutsPortal.h"
#include "support/FakeStatusNotifierWatcher.h"

#include <QProcess>
#include <QTest>

#include <memory>

// `tovrin --diagnostics` of the real program in the test session: the private bus with its
// keyring, the PulseAudio test daemon, the Xvfb display with openbox, and the desktop portal and
// tray host as test peers where a row asks for them.
class TestDiagnostics : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void reportsTheSession_data();
    void reportsTheSession();
};

namespace {

const QString token = QStringLiteral("diagnostics-secret-token");
const QStringList names{"Tovrin",           "Qt",           "Platform plugin",   "Session",     "X display",
                        "Session bus",      "Tray",         "Global shortcuts",  "Capture exclusion",
                        "Sound server",     "Default output", "Default input",   "Keyring",     "Server",
                        "Speech service"};

using Environment = QMap<QString, QString>; // an empty value removes the variable

} // namespace

void TestDiagnostics::reportsTheSession_data()
{
    const QString x = qEnvironmentVariable("TOVRIN_TEST_X_DISPLAY");
    QTest::addColumn<Environment>("environment");
    QTest::addColumn<bool>("desktopPeers");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("no display") << Environment{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}} << false
                                << QStringList{"Platform plugin: none: no display",
                                               "X display: none (DISPLAY is unset)",
                                               "Tray: no StatusNotifierWatcher; XEmbed tray unknown (no X display)",
                                               "Global shortcuts: X11 key grabs, but there is no X display",
                                               "Capture exclusion: not possible on this desktop",
                                               "Sound server: pulseaudio ",
                                               "Default output: tovrin_test_sink",
                                               "Default input: tovrin_test_mic",
                                               "Keyring: Secret Service present",
                                               "Server: http://127.0.0.1:9/\n",
                                               "Speech service: ws://127.0.0.1:10\n"};
    QTest::newRow("X11 under Xvfb") << Environment{{"DISPLAY", x}, {"WAYLAND_DISPLAY", ""}} << false
                                    << QStringList{"Platform plugin: xcb\n",
                                                   "X display: " + x + ", window manager Openbox, compositing no",
                                                   "Tray: no StatusNotifierWatcher; no XEmbed tray",
                                                   "Global shortcuts: X11 key grabs on " + x + "\n"};
    QTest::newRow("an X display that can't be opened")
        << Environment{{"DISPLAY", ":97"}, {"WAYLAND_DISPLAY", ""}} << false
        << QStringList{"X display: :97 could not be opened",
                       "Global shortcuts: X11 key grabs, but :97 could not be opened"};
    QTest::newRow("Plasma on Wayland with XWayland")
        << Environment{{"DISPLAY", x},
                       {"WAYLAND_DISPLAY", "wayland-test"},
                       {"XDG_SESSION_TYPE", "wayland"},
                       {"XDG_CURRENT_DESKTOP", "KDE"},
                       {"KDE_SESSION_VERSION", "6"}}
        << true
        << QStringList{"Platform plugin: xcb (XWayland, on a Wayland session)",
                       "Session: type wayland, desktop KDE, WAYLAND_DISPLAY wayland-test",
                       "Tray: StatusNotifierItem host present; no XEmbed tray",
                       "Global shortcuts: desktop portal GlobalShortcuts, version 1",
                       "Capture exclusion: KWin script (KWin confirms it once the overlay shows); KWin is not on "
                       "the session bus"};
    QTest::newRow("Wayland without a shortcuts portal")
        << Environment{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-test"}, {"XDG_SESSION_TYPE", "wayland"}} << false
        << QStringList{"Platform plugin: Qt's choice for a Wayland session without XWayland",
                       "Global shortcuts: desktop portal, which offers no GlobalShortcuts here"};
}

void TestDiagnostics::reportsTheSession()
{
    QFETCH(Environment, environment);
    QFETCH(bool, desktopPeers);
    QFETCH(QStringList, expected);

    std::unique_ptr<FakeShortcutsPortal> portal;
    std::unique_ptr<FakeStatusNotifierWatcher> tray;
    if (desktopPeers) {
        portal = std::make_unique<FakeShortcutsPortal>();
        tray = std::make_unique<FakeStatusNotifierWatcher>();
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &name : {"QT_QPA_PLATFORM", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "KDE_SESSION_VERSION"})
        env.remove(name);
    for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
        if (it.value().isEmpty())
            env.remove(it.key());
        else
            env.insert(it.key(), it.value());
    }
    // Secrets where a careless report would show them: the token, and the URLs' user parts and queries.
    env.insert("TOVRIN_TOKEN", token);
    env.insert("TOVRIN_SERVER", "http://someone:" + token + "@127.0.0.1:9/?token=" + token);
    env.insert("TOVRIN_SPEECH_URL", "ws://127.0.0.1:10#" + token);
    env.insert("QT_LOGGING_RULES", "tovrin.*=true");

    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(TOVRIN_BIN), {QStringLiteral("--diagnostics")});
    QVERIFY(process.waitForStarted());
    QVERIFY(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QString err = QString::fromUtf8(process.readAllStandardError());

    // Every line, in order, even when what it reports could not be found out.
    QStringList shownNames;
    for (const QString &line : out.split(u'\n', Qt::SkipEmptyParts))
        shownNames << line.section(QStringLiteral(": "), 0, 0);
    QCOMPARE(shownNames, names);
    for (const QString &line : expected)
        QVERIFY2(out.contains(line), qPrintable(line + "\n--- in ---\n" + out));
    QVERIFY2(!out.contains(token) && !err.contains(token), qPrintable(out + err));
    QVERIFY2(!out.contains(QLatin1String("someone")), qPrintable(out));
}

QTEST_GUILESS_MAIN(TestDiagnostics)
#include "test_diagnostics.moc"
