#include "support/PulseTestDaemon.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QThread>

#include <optional>

#include <csignal>
#include <sys/prctl.h>

PulseTestDaemon::PulseTestDaemon()
{
    m_hadPreviousServer = qEnvironmentVariableIsSet("PULSE_SERVER");
    m_previousServer = qgetenv("PULSE_SERVER");
}

PulseTestDaemon::~PulseTestDaemon()
{
    kill();
    if (m_hadPreviousServer)
        qputenv("PULSE_SERVER", m_previousServer);
    else
        qunsetenv("PULSE_SERVER");
}

bool PulseTestDaemon::start()
{
    if (isPipeWire())
        return startPipeWire();
    const QString root = m_dir.path();
    const QString socket = root + QStringLiteral("/native");
    m_server = QStringLiteral("unix:") + socket;
    QFile script(root + QStringLiteral("/daemon.pa"));
    if (!script.open(QIODevice::WriteOnly))
        return false;
    script.write(QStringLiteral("load-module module-native-protocol-unix socket=%1\n").arg(socket).toUtf8());
    script.close();

    // Its own runtime and state folders, so it neither meets the shared daemon nor its pid file,
    // and no session bus, where the shared daemon holds the server's well-known name.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), root + QStringLiteral("/run"));
    env.insert(QStringLiteral("PULSE_STATE_PATH"), root + QStringLiteral("/state"));
    env.remove(QStringLiteral("PULSE_SERVER"));
    m_daemon.setProcessEnvironment(env);
    m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Dies with the test, also when the test aborts.
    m_daemon.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_daemon.start(QStringLiteral("pulseaudio"),
                   {QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"), QStringLiteral("-n"),
                    QStringLiteral("--use-pid-file=no"), QStringLiteral("-F"), script.fileName(),
                    QStringLiteral("--log-target=file:") + root + QStringLiteral("/daemon.log")});
    if (!m_daemon.waitForStarted())
        return false;
    qputenv("PULSE_SERVER", m_server.toUtf8());
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && m_daemon.state() == QProcess::Running) {
        if (pactl({QStringLiteral("info")}))
            return true;
        QThread::msleep(50);
    }
    return false;
}

// A private PipeWire with its PulseAudio server, through the script that sets up the PipeWire
// test runs; the daemons die with the script.
bool PulseTestDaemon::startPipeWire()
{
    const QString root = m_dir.path() + QStringLiteral("/pipewire");
    m_server = QStringLiteral("unix:") + root + QStringLiteral("/run/pulse/native");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TOVRIN_PIPEWIRE_ROOT"), root);
    env.remove(QStringLiteral("PULSE_SERVER"));
    QDir().mkpath(root);
    m_daemon.setProcessEnvironment(env);
    m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_daemon.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_daemon.start(QStringLiteral("bash"), {QStringLiteral(TOVRIN_SCRIPTS "/with-pipewire.sh"), QStringLiteral("--bare")});
    if (!m_daemon.waitForStarted())
        return false;
    qputenv("PULSE_SERVER", m_server.toUtf8());
    const QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired() && m_daemon.state() == QProcess::Running) {
        if (pactl({QStringLiteral("info")}))
            return true;
        QThread::msleep(50);
    }
    return false;
}

void PulseTestDaemon::kill()
{
    if (m_daemon.state() == QProcess::NotRunning)
        return;
    m_daemon.kill();
    m_daemon.waitForFinished();
}

std::optional<QByteArray> PulseTestDaemon::pactl(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("pactl"), QStringList{QStringLiteral("--server=") + m_server} + args);
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    return p.readAllStandardOutput();
}

int PulseTestDaemon::loadModule(const QString &name, const QStringList &args)
{
    // A PipeWire just started may refuse modules until its session manager is up.
    const QDeadlineTimer deadline(isPipeWire() ? 5000 : 0);
    for (;;) {
        const auto out = pactl(QStringList{QStringLiteral("load-module"), name} + args);
        bool ok = false;
        const int index = out ? out->trimmed().toInt(&ok) : -1;
        if (ok || deadline.hasExpired())
            return ok ? index : -1;
        QThread::msleep(100);
    }
}

namespace {
bool setDefault(PulseTestDaemon &daemon, const char *command, const char *line, const QString &name)
{
    const QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired()) {
        daemon.pactl({QLatin1String(command), name});
        const auto info = daemon.pactl({QStringLiteral("info")});
        if (info && info->contains(QByteArray(line) + name.toUtf8() + '\n'))
            return true;
        QThread::msleep(50);
    }
    return false;
}
} // namespace

bool PulseTestDaemon::setDefaultSink(const QString &name)
{
    return setDefault(*this, "set-default-sink", "Default Sink: ", name);
}

bool PulseTestDaemon::setDefaultSource(const QString &name)
{
    return setDefault(*this, "set-default-source", "Default Source: ", name);
}

bool PulseTestDaemon::unloadModule(int index)
{
    return pactl({QStringLiteral("unload-module"), QString::number(index)}).has_value();
}

QString PulseTestDaemon::log() const
{
    QFile f(m_dir.path() + QStringLiteral("/daemon.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

PulseServerOverride::PulseServerOverride(const QByteArray &server)
    : m_previous(qgetenv("PULSE_SERVER")), m_hadPrevious(qEnvironmentVariableIsSet("PULSE_SERVER"))
{
    qputenv("PULSE_SERVER", server);
}

PulseServerOverride::~PulseServerOverride()
{
    if (m_hadPrevious)
        qputenv("PULSE_SERVER", m_previous);
    else
        qunsetenv("PULSE_SERVER");
}
