// Hiding from screen sharing, each back end as the composition root chooses it and with what the
// overlay tells: against a fake KWin scripting service on the private session bus
// (which really runs the script it is given, over fake windows) and a fake Hyprland IPC socket.
#include "app/CompositionRoot.h"
#include "support/TestUtil.h"
#include "ui/overlay/CaptureStatus.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QJSEngine>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using Desktop = CaptureExclusion::Desktop;
using State = CaptureExclusion::State;


namespace {

const QString kwinService = QStringLiteral("org.kde.KWin");

// A window as Plasma 6.6 shows it to scripts, with the property.
class CapturableWindow : public QObject {
    Q_OBJECT
    Q_PROPERTY(int pid MEMBER pid CONSTANT)
    Q_PROPERTY(bool excludeFromCapture MEMBER excludeFromCapture)
public:
    CapturableWindow(int pid, QObject *parent) : QObject(parent), pid(pid) {}
    int pid;
    bool excludeFromCapture = false;
};

// A window of an older KWin: no such property.
class OlderWindow : public QObject {
    Q_OBJECT
    Q_PROPERTY(int pid MEMBER pid CONSTANT)
public:
    OlderWindow(int pid, QObject *parent) : QObject(parent), pid(pid) {}
    int pid;
};

class Workspace : public QObject {
    Q_OBJECT
public:
    QList<QObject *> windows;
    Q_INVOKABLE QVariantList windowList() const
    {
        QVariantList list;
        for (QObject *w : windows)
            list << QVariant::fromValue(w);
        return list;
    }
    void add(QObject *window)
    {
        windows << window;
        Q_EMIT windowAdded(window);
    }
Q_SIGNALS:
    void windowAdded(QObject *window);
};

// The object KWin makes for a loaded script.
class FakeKWinScript : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.kwin.Script")
public:
    explicit FakeKWinScript(std::function<void()> run) : m_run(std::move(run)) {}
public Q_SLOTS:
    Q_SCRIPTABLE void run() { m_run(); }
    Q_SCRIPTABLE void stop() {}

private:
    std::function<void()> m_run;
};

// KWin's scripting object and the script objects it makes, on a bus connection of their own.
// run() evaluates the loaded script in a JavaScript engine with `workspace` and `callDBus`, as
// KWin does, so the test exercises the very script the application sends.
class FakeKWin : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.kwin.Scripting")

public:
    explicit FakeKWin(const QString &connectionName)
        : bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName))
    {
        bus.registerObject(QStringLiteral("/Scripting"), this, QDBusConnection::ExportScriptableSlots);
        registered = bus.registerService(kwinService);
        QJSEngine::setObjectOwnership(&workspace, QJSEngine::CppOwnership);
        QJSEngine::setObjectOwnership(this, QJSEngine::CppOwnership);
        engine.globalObject().setProperty(QStringLiteral("workspace"), engine.newQObject(&workspace));
        engine.globalObject().setProperty(QStringLiteral("__kwin"), engine.newQObject(this));
        engine.evaluate(QStringLiteral("var callDBus = function () { __kwin.callDBus.apply(__kwin, arguments); };"));
    }
    ~FakeKWin() override
    {
        bus.unregisterService(kwinService);
        const QString name = bus.name();
        bus = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(name);
    }

    QDBusConnection bus;
    bool registered = false;
    Workspace workspace;
    QJSEngine engine;
    QString script;
    QString plugin;
    QStringList unloaded;
    int runs = 0;
    QJSValue result;

    Q_INVOKABLE void callDBus(const QString &service, const QString &path, const QString &interface,
                              const QString &method, const QVariant &a, const QVariant &b)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
        call << a.toBool() << b.toBool();
        bus.send(call);
    }

public Q_SLOTS:
    Q_SCRIPTABLE int loadScript(const QString &path, const QString &pluginName)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return -1;
        script = QString::fromUtf8(file.readAll());
        plugin = pluginName;
        return 7;
    }
    Q_SCRIPTABLE bool unloadScript(const QString &pluginName)
    {
        unloaded << pluginName;
        return true;
    }

public:
    FakeKWinScript scriptObject{[this] {
        ++runs;
        result = engine.evaluate(script);
    }};
    void exportScript()
    {
        bus.registerObject(QStringLiteral("/Scripting/Script7"), &scriptObject, QDBusConnection::ExportScriptableSlots);
    }
};

// Hyprland's request socket: one command per connection, answered from a table, then closed.
class FakeHyprland {
public:
    FakeHyprland(const QString &path, QByteArray version, QByteArray clients, QByteArray setpropReply)
    {
        server.listen(path);
        QObject::connect(&server, &QLocalServer::newConnection, &server, [=, this] {
            QLocalSocket *socket = server.nextPendingConnection();
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [=, this] {
                const QByteArray command = socket->readAll();
                commands << command;
                if (command == "j/version")
                    socket->write(version);
                else if (command == "j/clients")
                    socket->write(clients);
                else if (command.startsWith("setprop "))
                    socket->write(setpropReply);
                else
                    socket->write("unknown request");
                socket->flush();
                socket->disconnectFromServer();
            });
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        });
    }
    QLocalServer server;
    QList<QByteArray> commands;
};

QProcessEnvironment environment(std::initializer_list<std::pair<const char *, const char *>> values)
{
    QProcessEnvironment env;
    for (const auto &[name, value] : values)
        env.insert(QLatin1String(name), QLatin1String(value));
    return env;
}

} // namespace

class CaptureExclusionTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

    CaptureExclusion::Dependencies plasma()
    {
        CaptureExclusion::Dependencies deps;
        deps.environment = environment(
            {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "KDE"}, {"KDE_SESSION_VERSION", "6"}});
        deps.runtimeDir = dir.path();
        deps.configDir = dir.path();
        return deps;
    }

private Q_SLOTS:
    void init() { TestUtil::isolateSettings(); }

    void detect_data()
    {
        QTest::addColumn<QProcessEnvironment>("env");
        QTest::addColumn<Desktop>("desktop");
        QTest::newRow("Plasma 6 on Wayland")
            << environment(
                   {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "KDE"}, {"KDE_SESSION_VERSION", "6"}})
            << Desktop::KWin;
        QTest::newRow("Plasma 5 on Wayland")
            << environment(
                   {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "KDE"}, {"KDE_SESSION_VERSION", "5"}})
            << Desktop::Unsupported;
        QTest::newRow("Plasma on X11") << environment({{"XDG_SESSION_TYPE", "x11"},
                                                       {"XDG_CURRENT_DESKTOP", "KDE"},
                                                       {"KDE_SESSION_VERSION", "6"}})
                                       << Desktop::Unsupported;
        QTest::newRow("Hyprland") << environment(
                                         {{"XDG_SESSION_TYPE", "wayland"}, {"HYPRLAND_INSTANCE_SIGNATURE", "abc"}})
                                  << Desktop::Hyprland;
        QTest::newRow("niri") << environment({{"WAYLAND_DISPLAY", "wayland-1"}, {"NIRI_SOCKET", "/run/niri.sock"}})
                              << Desktop::Niri;
        QTest::newRow("sway") << environment({{"XDG_SESSION_TYPE", "wayland"}, {"SWAYSOCK", "/run/sway.sock"}})
                              << Desktop::Unsupported;
        QTest::newRow("GNOME") << environment(
                                      {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}})
                               << Desktop::Unsupported;
        QTest::newRow("nothing known") << QProcessEnvironment() << Desktop::Unsupported;
    }

    void detect()
    {
        QFETCH(QProcessEnvironment, env);
        QFETCH(Desktop, desktop);
        QCOMPARE(CaptureExclusion::detect(env), desktop);
    }

    void kwinMarksOurWindowsAndConfirms()
    {
        FakeKWin kwin(QStringLiteral("fake-kwin-1"));
        QVERIFY(kwin.registered);
        kwin.exportScript();
        auto *stranger = new CapturableWindow(1, &kwin);
        kwin.workspace.windows << stranger;

        auto capture = std::make_unique<CaptureStatus>(CompositionRoot::captureExclusion(plasma()));
        QCOMPARE(capture->exclusion().state(), State::Checking);
        QTRY_COMPARE(kwin.runs, 1);
        QVERIFY2(!kwin.result.isError(), qPrintable(kwin.result.toString()));
        QVERIFY(kwin.script.contains(QString::number(QCoreApplication::applicationPid())));
        // Nothing of ours on screen yet: nothing claimed.
        QTest::qWait(100);
        QCOMPARE(capture->exclusion().state(), State::Checking);
        QCOMPARE(capture->indicatorText(), CaptureStatus::visibleText);
        QVERIFY(!stranger->excludeFromCapture);

        auto *overlay = new CapturableWindow(int(QCoreApplication::applicationPid()), &kwin);
        kwin.workspace.add(overlay);
        QTRY_COMPARE(capture->exclusion().state(), State::Hidden);
        QVERIFY(overlay->excludeFromCapture);
        QVERIFY(!stranger->excludeFromCapture);
        QCOMPARE(capture->indicatorText(), QStringLiteral("Hidden from screen sharing"));
        capture->overlayShown();
        QVERIFY(!capture->noticeVisible());

        // Unloaded when the application goes, and the script file with it.
        const QString plugin = kwin.plugin;
        capture.reset();
        QTRY_COMPARE(kwin.unloaded, QStringList{plugin});
        QVERIFY(QDir(dir.path()).entryList({QStringLiteral("*.js")}, QDir::Files).isEmpty());
    }

    void olderKWinSaysNotAvailable()
    {
        FakeKWin kwin(QStringLiteral("fake-kwin-2"));
        QVERIFY(kwin.registered);
        kwin.exportScript();
        kwin.workspace.windows << new OlderWindow(1, &kwin);

        CaptureStatus capture(CompositionRoot::captureExclusion(plasma()));
        QTRY_COMPARE(capture.exclusion().state(), State::NotAvailable);
        QVERIFY(!capture.hidden());
        QCOMPARE(capture.indicatorText(), CaptureStatus::visibleText);
        QVERIFY(!capture.noticeVisible()); // not before the overlay is shown
        capture.overlayShown();
        QVERIFY(capture.noticeVisible());
        QVERIFY(capture.noticeText().contains(QLatin1String("can't hide Tovrin from screen sharing")));
    }

    void noKWinOnTheBus()
    {
        CaptureStatus capture(CompositionRoot::captureExclusion(plasma()));
        QTRY_COMPARE(capture.exclusion().state(), State::NotAvailable);
        QCOMPARE(capture.indicatorText(), CaptureStatus::visibleText);
    }

    void reportsFromAnyoneButKWinAreIgnored()
    {
        FakeKWin kwin(QStringLiteral("fake-kwin-3"));
        kwin.exportScript();
        CaptureStatus capture(CompositionRoot::captureExclusion(plasma()));
        QTRY_COMPARE(kwin.runs, 1);

        QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("stranger"));
        const QRegularExpression call(QStringLiteral("callDBus\\(\"([^\"]+)\", \"([^\"]+)\", \"([^\"]+)\""));
        const QRegularExpressionMatch m = call.match(kwin.script);
        QVERIFY(m.hasMatch());
        QDBusMessage report =
            QDBusMessage::createMethodCall(m.captured(1), m.captured(2), m.captured(3), QStringLiteral("report"));
        report << true << true;
        QCOMPARE(other.call(report, QDBus::BlockWithGui).type(), QDBusMessage::ReplyMessage);
        QTest::qWait(100);
        QCOMPARE(capture.exclusion().state(), State::Checking);
        QDBusConnection::disconnectFromBus(QStringLiteral("stranger"));
    }

    void hyprland_data()
    {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QByteArray>("setpropReply");
        QTest::addColumn<QList<QByteArray>>("commands");
        QTest::addColumn<State>("state");
        using C = QList<QByteArray>;
        QTest::newRow("0.51: the old property name")
            << QByteArray(R"({"tag":"v0.51.1","branch":""})") << QByteArray("ok")
            << C{"j/version", "j/clients", "setprop address:0x55aa noscreenshare 1"} << State::Hidden;
        QTest::newRow("0.53: the new property name")
            << QByteArray(R"({"tag":"v0.53.0-4-gabcdef"})") << QByteArray("ok")
            << C{"j/version", "j/clients", "setprop address:0x55aa no_screen_share 1"} << State::Hidden;
        QTest::newRow("refused") << QByteArray(R"({"tag":"v0.52.0"})") << QByteArray("prop not found")
                                 << C{"j/version", "j/clients", "setprop address:0x55aa noscreenshare 1"}
                                 << State::NotAvailable;
        QTest::newRow("too old") << QByteArray(R"({"tag":"v0.45.2"})") << QByteArray("ok") << C{"j/version"}
                                 << State::NotAvailable;
        QTest::newRow("unreadable version")
            << QByteArray("garbage") << QByteArray("ok") << C{"j/version"} << State::NotAvailable;
    }

    void hyprland()
    {
        QFETCH(QByteArray, version);
        QFETCH(QByteArray, setpropReply);
        QFETCH(QList<QByteArray>, commands);
        QFETCH(State, state);

        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("hypr/sig")));
        const QString socketPath = dir.path() + QStringLiteral("/hypr/sig/.socket.sock");
        QFile::remove(socketPath);
        const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
        // Our window, another process's window, and one with an address that is not one.
        FakeHyprland hyprland(socketPath, version,
                              R"([{"address":"0x55aa","pid":)" + pid + R"(},{"address":"0x66bb","pid":1}])",
                              setpropReply);

        CaptureExclusion::Dependencies deps;
        deps.environment = environment({{"XDG_SESSION_TYPE", "wayland"}, {"HYPRLAND_INSTANCE_SIGNATURE", "sig"}});
        deps.runtimeDir = dir.path();
        CaptureStatus capture(CompositionRoot::captureExclusion(deps));
        QCOMPARE(capture.exclusion().state(), State::Checking);
        capture.overlayShown();
        QTRY_COMPARE(capture.exclusion().state(), state);
        QCOMPARE(hyprland.commands, commands);
        QCOMPARE(capture.hidden(), state == State::Hidden);
        QCOMPARE(capture.noticeVisible(), state != State::Hidden);
    }

    void hyprlandNeverGetsAForgedAddress()
    {
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("hypr/forged")));
        const QString socketPath = dir.path() + QStringLiteral("/hypr/forged/.socket.sock");
        const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
        FakeHyprland hyprland(socketPath, R"({"tag":"v0.51.0"})",
                              R"([{"address":"0x1;dispatch exec rm","pid":)" + pid + "}]", "ok");
        CaptureExclusion::Dependencies deps;
        deps.environment = environment({{"XDG_SESSION_TYPE", "wayland"}, {"HYPRLAND_INSTANCE_SIGNATURE", "forged"}});
        deps.runtimeDir = dir.path();
        CaptureStatus capture(CompositionRoot::captureExclusion(deps));
        capture.overlayShown();
        QTRY_COMPARE(capture.exclusion().state(), State::NotAvailable);
        QCOMPARE(hyprland.commands, (QList<QByteArray>{"j/version", "j/clients"}));
    }

    void hyprlandThatNeverListsOurWindowGivesUp()
    {
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("hypr/absent")));
        FakeHyprland hyprland(dir.path() + QStringLiteral("/hypr/absent/.socket.sock"), R"({"tag":"v0.51.0"})",
                              R"([{"address":"0x66bb","pid":1}])", "ok");
        CaptureExclusion::Dependencies deps;
        deps.environment = environment({{"XDG_SESSION_TYPE", "wayland"}, {"HYPRLAND_INSTANCE_SIGNATURE", "absent"}});
        deps.runtimeDir = dir.path();
        CaptureStatus capture(CompositionRoot::captureExclusion(deps));
        capture.overlayShown();
        QTRY_COMPARE_WITH_TIMEOUT(capture.exclusion().state(), State::NotAvailable, 10000);
        QCOMPARE(hyprland.commands.count("j/clients"), 25);
        QVERIFY(std::none_of(hyprland.commands.begin(), hyprland.commands.end(),
                             [](const QByteArray &command) { return command.startsWith("setprop"); }));
    }

    void niriGetsAReadyRule()
    {
        CaptureExclusion::Dependencies deps;
        deps.environment = environment({{"XDG_SESSION_TYPE", "wayland"}, {"NIRI_SOCKET", "/run/niri.sock"}});
        deps.configDir = dir.path() + QStringLiteral("/Tovrin");
        CaptureStatus capture(CompositionRoot::captureExclusion(deps));
        QCOMPARE(capture.exclusion().state(), State::ConfigOnly);
        QVERIFY(!capture.hidden());
        QFile rule(capture.exclusion().rulePath());
        QVERIFY(rule.open(QIODevice::ReadOnly));
        const QByteArray text = rule.readAll();
        QVERIFY(text.contains("block-out-from \"screencast\""));
        QVERIFY(text.contains("window-rule {"));
        capture.overlayShown();
        QVERIFY(capture.noticeVisible());
        QVERIFY(capture.noticeText().endsWith(QStringLiteral("include \"%1\"").arg(capture.exclusion().rulePath())));
    }

    void unsupportedDesktopsTellTheTruthOnce()
    {
        CaptureExclusion::Dependencies deps;
        deps.environment = environment({{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "GNOME"}});
        {
            CaptureStatus capture(CompositionRoot::captureExclusion(deps));
            QCOMPARE(capture.exclusion().state(), State::NotPossible);
            QCOMPARE(capture.indicatorText(),
                     QStringLiteral("Visible if you share your whole screen: share only the call's window or tab"));
            QVERIFY(!capture.noticeVisible());
            capture.overlayShown();
            QVERIFY(capture.noticeVisible());
            QSignalSpy changed(&capture, &CaptureStatus::changed);
            capture.dismissNotice();
            QVERIFY(!capture.noticeVisible());
            QCOMPARE(changed.count(), 1);
        }
        CaptureStatus again(CompositionRoot::captureExclusion(deps));
        again.overlayShown();
        QVERIFY(!again.noticeVisible());
        QCOMPARE(again.indicatorText(), CaptureStatus::visibleText);
    }
};

QTEST_GUILESS_MAIN(CaptureExclusionTest)

#include "test_capture_exclusion.moc"
