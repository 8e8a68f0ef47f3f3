#include "ui/overlay/CaptureExclusion.h"

#include "session/AppSettings.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>

namespace {

const QString kwinService = QStringLiteral("org.kde.KWin");
const QString scriptingPath = QStringLiteral("/Scripting");
const QString scriptingInterface = QStringLiteral("org.kde.kwin.Scripting");
const QString scriptInterface = QStringLiteral("org.kde.kwin.Script");
const QString interfaceName = QStringLiteral("org.tovrin.CaptureExclusion");

// Runs inside KWin. Tests the property before relying on it, so an older KWin answers "not
// available" instead of silently ignoring the assignment, and reports every window it marks.
const char *kwinScript = R"JS((function () {
    var pid = %1;
    function report(supported, excluded) {
        callDBus("%2", "%3", "%4", "report", supported, excluded);
    }
    function mark(window) {
        if (!window || window.pid !== pid)
            return;
        if (!("excludeFromCapture" in window)) {
            report(false, false);
            return;
        }
        window.excludeFromCapture = true;
        report(true, window.excludeFromCapture === true);
    }
    var windows = workspace.windowList();
    if (windows.length > 0 && !("excludeFromCapture" in windows[0])) {
        report(false, false);
        return;
    }
    windows.forEach(mark);
    workspace.windowAdded.connect(mark);
})();
)JS";

// Matched by the X11 class under XWayland (the overlay runs there) and by its title.
const char *niriRule = R"KDL(// Keeps Tovrin's windows out of screencasts and screen sharing. Written by Tovrin.
// Add this line to ~/.config/niri/config.kdl:
//     include "%1"
window-rule {
    match app-id="(?i)^tovrin$"
    match title="^Tovrin Overlay$"
    block-out-from "screencast"
}
)KDL";

bool hasWord(const QString &list, const char *word)
{
    for (const QString &part : list.split(u':'))
        if (part.compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// "v0.51.1", "0.50.0-12-gabc" → (0, 51); nothing readable → (-1, -1).
std::pair<int, int> hyprlandVersion(const QByteArray &reply)
{
    const QJsonObject json = QJsonDocument::fromJson(reply).object();
    QString tag = json.value(QLatin1String("tag")).toString();
    if (tag.isEmpty())
        tag = json.value(QLatin1String("version")).toString();
    static const QRegularExpression number(QStringLiteral("(\\d+)\\.(\\d+)"));
    const QRegularExpressionMatch m = number.match(tag);
    return m.hasMatch() ? std::pair{m.captured(1).toInt(), m.captured(2).toInt()} : std::pair{-1, -1};
}

} // namespace

const QString CaptureExclusion::hiddenText = QStringLiteral("Hidden from screen sharing");
const QString CaptureExclusion::visibleText =
    QStringLiteral("Visible if you share your whole screen: share only the call's window or tab");
const QString CaptureExclusion::settingsKey = QStringLiteral("captureNoticeDismissed");

CaptureExclusion::Desktop CaptureExclusion::detect(const QProcessEnvironment &env)
{
    const bool wayland = env.value(QStringLiteral("XDG_SESSION_TYPE")) == QLatin1String("wayland") ||
                         !env.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty();
    if (!wayland)
        return Desktop::Unsupported;
    if (!env.value(QStringLiteral("HYPRLAND_INSTANCE_SIGNATURE")).isEmpty())
        return Desktop::Hyprland;
    if (!env.value(QStringLiteral("NIRI_SOCKET")).isEmpty())
        return Desktop::Niri;
    if (!env.value(QStringLiteral("SWAYSOCK")).isEmpty())
        return Desktop::Unsupported;
    if (hasWord(env.value(QStringLiteral("XDG_CURRENT_DESKTOP")), "KDE") &&
        env.value(QStringLiteral("KDE_SESSION_VERSION")).toInt() >= 6)
        return Desktop::KWin;
    return Desktop::Unsupported;
}

CaptureExclusion::CaptureExclusion(QObject *parent) : CaptureExclusion(Dependencies(), parent) {}

CaptureExclusion::CaptureExclusion(Dependencies dependencies, QObject *parent)
    : QObject(parent), m_deps(std::move(dependencies)), m_desktop(detect(m_deps.environment))
{
    if (m_deps.pid == 0)
        m_deps.pid = QCoreApplication::applicationPid();
    if (m_deps.configDir.isEmpty())
        m_deps.configDir =
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Tovrin");
    if (m_deps.runtimeDir.isEmpty())
        m_deps.runtimeDir = m_deps.environment.value(QStringLiteral("XDG_RUNTIME_DIR"), QDir::tempPath());
    m_dismissed = AppSettings::store().value(settingsKey, false).toBool();

    switch (m_desktop) {
    case Desktop::KWin:
        m_state = State::Checking;
        startKWin();
        break;
    case Desktop::Hyprland: {
        m_state = State::Checking;
        const QString signature = m_deps.environment.value(QStringLiteral("HYPRLAND_INSTANCE_SIGNATURE"));
        m_hyprlandSocket = m_deps.runtimeDir + QStringLiteral("/hypr/") + signature + QStringLiteral("/.socket.sock");
        if (!QFile::exists(m_hyprlandSocket))
            m_hyprlandSocket = QStringLiteral("/tmp/hypr/") + signature + QStringLiteral("/.socket.sock");
        askHyprland("j/version", [this](const QByteArray &reply) {
            // The window property exists from 0.50 on; 0.53 renamed it with the new rule syntax.
            const auto [major, minor] = hyprlandVersion(reply);
            if (major < 0 || (major == 0 && minor < 50)) {
                setState(State::NotAvailable);
                return;
            }
            m_hyprlandProperty =
                (major == 0 && minor < 53) ? QStringLiteral("noscreenshare") : QStringLiteral("no_screen_share");
            if (m_overlayShown)
                markHyprlandWindows();
        });
        break;
    }
    case Desktop::Niri:
        m_state = State::ConfigOnly;
        writeNiriRule();
        break;
    case Desktop::Unsupported:
        m_state = State::NotPossible;
        break;
    }
}

CaptureExclusion::~CaptureExclusion()
{
    if (m_kwinLoaded) {
        // Sent without waiting: at quit nobody is left to read the answer.
        m_deps.bus.send(QDBusMessage::createMethodCall(kwinService, scriptingPath, scriptingInterface,
                                                       QStringLiteral("unloadScript"))
                        << m_kwinPlugin);
    }
    if (!m_objectPath.isEmpty())
        m_deps.bus.unregisterObject(m_objectPath);
    if (!m_kwinScriptPath.isEmpty())
        QFile::remove(m_kwinScriptPath);
}

QString CaptureExclusion::indicatorText() const
{
    return hidden() ? hiddenText : visibleText;
}

bool CaptureExclusion::noticeVisible() const
{
    return m_overlayShown && !m_dismissed &&
           (m_state == State::NotAvailable || m_state == State::ConfigOnly || m_state == State::NotPossible);
}

QString CaptureExclusion::noticeText() const
{
    switch (m_state) {
    case State::NotAvailable:
        return QStringLiteral("This version of your desktop can't hide Tovrin from screen sharing. "
                              "If you share your screen, share only the call's window or tab.");
    case State::ConfigOnly:
        return QStringLiteral("niri hides Tovrin from screen sharing only with a window rule. "
                              "Add this line to your niri config: include \"%1\"")
            .arg(m_niriRulePath);
    case State::NotPossible:
        return QStringLiteral("This desktop can't hide Tovrin from screen sharing. "
                              "If you share your screen, share only the call's window or tab.");
    case State::Checking:
    case State::Hidden:
        break;
    }
    return {};
}

void CaptureExclusion::windowShown()
{
    if (m_desktop == Desktop::Hyprland && !m_hyprlandProperty.isEmpty() && !m_hyprlandMarked)
        markHyprlandWindows();
}

void CaptureExclusion::overlayShown()
{
    if (m_overlayShown)
        return;
    m_overlayShown = true;
    windowShown();
    Q_EMIT changed();
}

void CaptureExclusion::dismissNotice()
{
    if (m_dismissed)
        return;
    m_dismissed = true;
    AppSettings::store().setValue(settingsKey, true);
    Q_EMIT changed();
}

void CaptureExclusion::report(bool supported, bool excluded)
{
    if (!calledFromDBus() || m_kwinOwner.isEmpty() || message().service() != m_kwinOwner)
        return;
    if (!supported)
        setState(State::NotAvailable);
    else if (excluded && m_state == State::Checking)
        setState(State::Hidden);
}

void CaptureExclusion::setState(State state)
{
    if (state == m_state)
        return;
    m_state = state;
    Q_EMIT changed();
}

void CaptureExclusion::startKWin()
{
    // The script calls back on this connection's unique name, at a path of this object's own.
    m_objectPath = QStringLiteral("/org/tovrin/CaptureExclusion/%1").arg(quintptr(this));
    if (!m_deps.bus.isConnected() ||
        !m_deps.bus.registerObject(m_objectPath, this, QDBusConnection::ExportScriptableSlots)) {
        m_objectPath.clear();
        setState(State::NotAvailable);
        return;
    }
    // Written where only this user can write, under a fresh name: KWin reads it at load time.
    QDir().mkpath(m_deps.runtimeDir);
    m_kwinPlugin = QStringLiteral("tovrin-capture-exclusion-%1").arg(m_deps.pid);
    m_kwinScriptPath = m_deps.runtimeDir + QStringLiteral("/") + m_kwinPlugin + QStringLiteral(".js");
    QSaveFile file(m_kwinScriptPath);
    const QByteArray script = QString::fromLatin1(kwinScript)
                                  .arg(m_deps.pid)
                                  .arg(m_deps.bus.baseService(), m_objectPath, interfaceName)
                                  .toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(script) != script.size() || !file.commit()) {
        m_kwinScriptPath.clear();
        setState(State::NotAvailable);
        return;
    }
    QFile::setPermissions(m_kwinScriptPath, QFile::ReadOwner | QFile::WriteOwner);

    QDBusMessage load =
        QDBusMessage::createMethodCall(kwinService, scriptingPath, scriptingInterface, QStringLiteral("loadScript"));
    load << m_kwinScriptPath << m_kwinPlugin;
    auto *watcher = new QDBusPendingCallWatcher(m_deps.bus.asyncCall(load), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<int> reply = *w;
        if (reply.isError() || reply.value() < 0) {
            setState(State::NotAvailable);
            return;
        }
        m_kwinLoaded = true;
        m_kwinOwner = reply.reply().service();
        runKWinScript(reply.value());
    });
}

void CaptureExclusion::runKWinScript(int id)
{
    // Plasma 6 names the script's object by its number alone.
    const QDBusMessage run = QDBusMessage::createMethodCall(kwinService, QStringLiteral("/Scripting/Script%1").arg(id),
                                                            scriptInterface, QStringLiteral("run"));
    auto *watcher = new QDBusPendingCallWatcher(m_deps.bus.asyncCall(run), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        if (w->isError())
            setState(State::NotAvailable);
    });
}

void CaptureExclusion::askHyprland(const QByteArray &command, std::function<void(const QByteArray &)> done)
{
    // One request per connection: Hyprland answers and closes.
    auto *socket = new QLocalSocket(this);
    auto reply = std::make_shared<QByteArray>();
    connect(socket, &QLocalSocket::connected, socket, [socket, command] { socket->write(command); });
    connect(socket, &QLocalSocket::readyRead, socket, [socket, reply] { *reply += socket->readAll(); });
    connect(socket, &QLocalSocket::disconnected, socket, [socket, reply, done] {
        *reply += socket->readAll();
        socket->deleteLater();
        done(*reply);
    });
    connect(socket, &QLocalSocket::errorOccurred, socket, [socket, done](QLocalSocket::LocalSocketError error) {
        if (error == QLocalSocket::PeerClosedError)
            return; // the answer is complete; disconnected() hands it on
        socket->disconnect();
        socket->deleteLater();
        done({});
    });
    socket->connectToServer(m_hyprlandSocket);
}

void CaptureExclusion::markHyprlandWindows()
{
    m_hyprlandMarked = true;
    askHyprland("j/clients", [this](const QByteArray &reply) {
        QStringList addresses;
        for (const QJsonValue &client : QJsonDocument::fromJson(reply).array()) {
            const QJsonObject object = client.toObject();
            if (object.value(QLatin1String("pid")).toInteger() == m_deps.pid)
                addresses << object.value(QLatin1String("address")).toString();
        }
        if (addresses.isEmpty()) {
            // Not mapped on the compositor's side yet: look again shortly, for a few seconds.
            if (++m_hyprlandLookups >= 25) {
                setState(State::NotAvailable);
                return;
            }
            m_hyprlandMarked = false;
            QTimer::singleShot(200, this, &CaptureExclusion::windowShown);
            return;
        }
        auto pending = std::make_shared<int>(int(addresses.size()));
        auto allOk = std::make_shared<bool>(true);
        for (const QString &address : std::as_const(addresses)) {
            static const QRegularExpression hex(QStringLiteral("^0x[0-9a-fA-F]+$"));
            if (!hex.match(address).hasMatch()) {
                *allOk = false;
                --*pending;
                continue;
            }
            const QByteArray command =
                "setprop address:" + address.toLatin1() + ' ' + m_hyprlandProperty.toLatin1() + " 1";
            askHyprland(command, [this, pending, allOk](const QByteArray &answer) {
                *allOk = *allOk && answer.trimmed() == "ok";
                if (--*pending == 0)
                    setState(*allOk ? State::Hidden : State::NotAvailable);
            });
        }
        if (*pending == 0)
            setState(State::NotAvailable);
    });
}

void CaptureExclusion::writeNiriRule()
{
    QDir().mkpath(m_deps.configDir);
    m_niriRulePath = m_deps.configDir + QStringLiteral("/niri-overlay.kdl");
    QSaveFile file(m_niriRulePath);
    const QByteArray rule = QString::fromLatin1(niriRule).arg(m_niriRulePath).toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(rule) != rule.size() || !file.commit()) {
        m_niriRulePath.clear();
        m_state = State::NotPossible;
    }
}
