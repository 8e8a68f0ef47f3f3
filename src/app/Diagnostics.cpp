#include "app/Diagnostics.h"

#include "AppInfo.h"
#include "app/CompositionRoot.h"
#include "audio/SoundServer.h"
#include "backend/Config.h"
#include "desktop/DesktopSession.h"
#include "desktop/compositor/CaptureExclusion.h"
#include "desktop/compositor/HyprlandCaptureExclusion.h"
#include "desktop/compositor/NiriCaptureExclusion.h"
#include "desktop/portal/PortalHotKeys.h"
#include "desktop/tray/TrayIcon.h"
#include "desktop/x11/X11Probe.h"
#include "speech/DeepgramStream.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QThread>

#include <cstdio>

namespace {

QString orUnset(const QString &value)
{
    return value.isEmpty() ? QStringLiteral("unset") : value;
}

// Only where a server is: a user name, password, query or fragment stays out of the report.
QString shown(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

QString platform(const QProcessEnvironment &env)
{
    const QString chosen = DesktopSession::platformFor(env);
    if (env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        return chosen + QStringLiteral(" (set by QT_QPA_PLATFORM)");
    if (!DesktopSession::hasDisplay(env))
        return QStringLiteral("none: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)");
    if (!chosen.isEmpty())
        return chosen + QStringLiteral(" (XWayland, on a Wayland session)");
    return env.value(QStringLiteral("DISPLAY")).isEmpty() ? QStringLiteral("Qt's choice for a Wayland session without XWayland")
                                                          : QStringLiteral("xcb");
}

QString x11Line(const QString &display, const X11Probe &x11)
{
    if (display.isEmpty())
        return QStringLiteral("none (DISPLAY is unset)");
    if (!x11.reachable)
        return QStringLiteral("%1 could not be opened").arg(display);
    return QStringLiteral("%1, window manager %2, compositing %3")
        .arg(display, x11.windowManager.isEmpty() ? QStringLiteral("none found") : x11.windowManager,
             x11.compositor ? QStringLiteral("yes") : QStringLiteral("no"));
}

QString trayLine(bool bus, const QString &display, const X11Probe &x11)
{
    QString sni;
    if (!bus) {
        sni = QStringLiteral("StatusNotifierItem unknown (no session bus)");
    } else {
        switch (TrayIcon::statusNotifierHost()) {
        case TrayIcon::Host::HostPresent:
            sni = QStringLiteral("StatusNotifierItem host present");
            break;
        case TrayIcon::Host::WatcherWithoutHost:
            sni = QStringLiteral("StatusNotifierWatcher without a host");
            break;
        case TrayIcon::Host::NoWatcher:
            sni = QStringLiteral("no StatusNotifierWatcher");
            break;
        }
    }
    const QString xembed = display.isEmpty() || !x11.reachable ? QStringLiteral("XEmbed tray unknown (no X display)")
                           : x11.systemTray                    ? QStringLiteral("XEmbed tray present")
                                                               : QStringLiteral("no XEmbed tray");
    return sni + QStringLiteral("; ") + xembed;
}

QString shortcutsLine(const QString &display, const X11Probe &x11)
{
    switch (CompositionRoot::hotKeyRoute()) {
    case CompositionRoot::HotKeyRoute::Portal:
        if (const std::optional<uint> version = PortalHotKeys::offeredVersion(QDBusConnection::sessionBus()))
            return QStringLiteral("desktop portal GlobalShortcuts, version %1").arg(*version);
        return QStringLiteral("desktop portal, which offers no GlobalShortcuts here: bind the commands of "
                              "tovrin --help to keys");
    case CompositionRoot::HotKeyRoute::X11:
        if (display.isEmpty())
            return QStringLiteral("X11 key grabs, but there is no X display");
        return x11.reachable ? QStringLiteral("X11 key grabs on %1").arg(display)
                             : QStringLiteral("X11 key grabs, but %1 could not be opened").arg(display);
    case CompositionRoot::HotKeyRoute::None:
        break;
    }
    return QStringLiteral("none: a Wayland session without a session bus");
}

QString captureLine(bool bus)
{
    CaptureExclusion::Dependencies deps;
    switch (CaptureExclusion::detect(deps.environment)) {
    case CaptureExclusion::Desktop::KWin: {
        const bool kwin = bus && QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.kde.KWin"));
        return QStringLiteral("KWin script (KWin confirms it once the overlay shows); KWin %1 the session bus")
            .arg(kwin ? QStringLiteral("is on") : QStringLiteral("is not on"));
    }
    case CaptureExclusion::Desktop::Hyprland: {
        const QString socket = HyprlandCaptureExclusion::socketPath(deps);
        return QStringLiteral("Hyprland window property through %1 (%2)")
            .arg(socket, QFileInfo::exists(socket) ? QStringLiteral("found") : QStringLiteral("not found"));
    }
    case CaptureExclusion::Desktop::Niri: {
        const QString rule = NiriCaptureExclusion::rulePathFor(deps);
        return QStringLiteral("niri window rule in %1 (%2), to include from the niri config")
            .arg(rule, QFileInfo::exists(rule) ? QStringLiteral("written") : QStringLiteral("not written yet"));
    }
    case CaptureExclusion::Desktop::Unsupported:
        break;
    }
    return QStringLiteral("not possible on this desktop");
}

void addSoundServer(Diagnostics::Report &report)
{
    SoundServer server;
    const QDeadlineTimer deadline(3000);
    SoundServerState state = server.state();
    // The first snapshot comes with the server's defaults; a refusal ends the wait as well.
    while (!(state.connected && !state.serverName.isEmpty()) && !(state.answered && !state.connected) &&
           !deadline.hasExpired()) {
        QThread::msleep(20);
        state = server.state();
    }
    if (!state.connected || state.serverName.isEmpty()) {
        report.append({QStringLiteral("Sound server"), state.answered ? QStringLiteral("could not connect (it refused us)")
                                                                      : QStringLiteral("could not connect (none running?)")});
        return;
    }
    report.append({QStringLiteral("Sound server"), state.serverName + QLatin1Char(' ') + state.serverVersion});
    const auto device = [](const QString &name, const QString &description) {
        if (name.isEmpty())
            return QStringLiteral("none");
        return description.isEmpty() ? name : QStringLiteral("%1 (%2)").arg(name, description);
    };
    const SoundServerState::Sink *sink = state.sink(state.defaultSink);
    const SoundServerState::Source *source = state.source(state.defaultSource);
    report.append({QStringLiteral("Default output"), device(state.defaultSink, sink ? sink->description : QString())});
    report.append(
        {QStringLiteral("Default input"), device(state.defaultSource, source ? source->description : QString())});
}

QString keyringLine(bool bus)
{
    if (!bus)
        return QStringLiteral("unknown (no session bus)");
    QDBusConnectionInterface *names = QDBusConnection::sessionBus().interface();
    const QString service = QStringLiteral("org.freedesktop.secrets");
    if (names->isServiceRegistered(service))
        return QStringLiteral("Secret Service present");
    const QDBusReply<QStringList> activatable = names->activatableServiceNames();
    if (activatable.isValid() && activatable.value().contains(service))
        return QStringLiteral("Secret Service starts on demand");
    return QStringLiteral("no Secret Service: sign-in is kept for this run only");
}

} // namespace

Diagnostics::Report Diagnostics::collect()
{
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString display = env.value(QStringLiteral("DISPLAY"));
    const X11Probe x11 = display.isEmpty() ? X11Probe() : X11Probe::of(display);
    const bool bus = QDBusConnection::sessionBus().isConnected();

    Report report;
    report.append({QStringLiteral("Tovrin"), QString::fromLatin1(AppInfo::shortVersion)});
    report.append({QStringLiteral("Qt"), QStringLiteral("%1 (built with %2)").arg(QString::fromLatin1(qVersion()),
                                                                                  QStringLiteral(QT_VERSION_STR))});
    report.append({QStringLiteral("Platform plugin"), platform(env)});
    report.append({QStringLiteral("Session"),
                   QStringLiteral("type %1, desktop %2, WAYLAND_DISPLAY %3")
                       .arg(orUnset(env.value(QStringLiteral("XDG_SESSION_TYPE"))),
                            orUnset(env.value(QStringLiteral("XDG_CURRENT_DESKTOP"))),
                            orUnset(env.value(QStringLiteral("WAYLAND_DISPLAY"))))});
    report.append({QStringLiteral("X display"), x11Line(display, x11)});
    report.append({QStringLiteral("Session bus"), bus ? QStringLiteral("connected") : QStringLiteral("not found")});
    report.append({QStringLiteral("Tray"), trayLine(bus, display, x11)});
    report.append({QStringLiteral("Global shortcuts"), shortcutsLine(display, x11)});
    report.append({QStringLiteral("Capture exclusion"), captureLine(bus)});
    addSoundServer(report);
    report.append({QStringLiteral("Keyring"), keyringLine(bus)});
    report.append({QStringLiteral("Server"), shown(Config::serverURL())});
    report.append({QStringLiteral("Speech service"), shown(DeepgramStream::defaultServiceBase())});
    return report;
}

int Diagnostics::run()
{
    QString text;
    for (const auto &[name, value] : collect())
        text += name + QStringLiteral(": ") + value + QLatin1Char('\n');
    std::fputs(text.toLocal8Bit().constData(), stdout);
    return 0;
}
