#include "desktop/compositor/KWinCaptureExclusion.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QFile>
#include <QSaveFile>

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

} // namespace

KWinCaptureExclusion::KWinCaptureExclusion(Dependencies dependencies, QObject *parent)
    : CaptureExclusion(State::Checking, parent), m_deps(resolved(std::move(dependencies)))
{
    start();
}

KWinCaptureExclusion::~KWinCaptureExclusion()
{
    if (m_loaded) {
        // Sent without waiting: at quit nobody is left to read the answer.
        m_deps.bus.send(QDBusMessage::createMethodCall(kwinService, scriptingPath, scriptingInterface,
                                                       QStringLiteral("unloadScript"))
                        << m_plugin);
    }
    if (!m_objectPath.isEmpty())
        m_deps.bus.unregisterObject(m_objectPath);
    if (!m_scriptPath.isEmpty())
        QFile::remove(m_scriptPath);
}

void KWinCaptureExclusion::report(bool supported, bool excluded)
{
    if (!calledFromDBus() || m_kwinOwner.isEmpty() || message().service() != m_kwinOwner)
        return;
    if (!supported)
        setState(State::NotAvailable);
    else if (excluded && state() == State::Checking)
        setState(State::Hidden);
}

void KWinCaptureExclusion::start()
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
    m_plugin = QStringLiteral("tovrin-capture-exclusion-%1").arg(m_deps.pid);
    m_scriptPath = m_deps.runtimeDir + QStringLiteral("/") + m_plugin + QStringLiteral(".js");
    QSaveFile file(m_scriptPath);
    const QByteArray script = QString::fromLatin1(kwinScript)
                                  .arg(m_deps.pid)
                                  .arg(m_deps.bus.baseService(), m_objectPath, interfaceName)
                                  .toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(script) != script.size() || !file.commit()) {
        m_scriptPath.clear();
        setState(State::NotAvailable);
        return;
    }
    QFile::setPermissions(m_scriptPath, QFile::ReadOwner | QFile::WriteOwner);

    QDBusMessage load =
        QDBusMessage::createMethodCall(kwinService, scriptingPath, scriptingInterface, QStringLiteral("loadScript"));
    load << m_scriptPath << m_plugin;
    auto *watcher = new QDBusPendingCallWatcher(m_deps.bus.asyncCall(load), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<int> reply = *w;
        if (reply.isError() || reply.value() < 0) {
            setState(State::NotAvailable);
            return;
        }
        m_loaded = true;
        m_kwinOwner = reply.reply().service();
        runScript(reply.value());
    });
}

void KWinCaptureExclusion::runScript(int id)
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
