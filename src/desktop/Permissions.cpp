#include "desktop/Permissions.h"

#include "audio/DeviceChoice.h"
#include "audio/SoundServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>

namespace {

const QStringList candidates[] = {
    {QStringLiteral("gnome-control-center"), QStringLiteral("sound")},
    {QStringLiteral("systemsettings"), QStringLiteral("kcm_pulseaudio")},
    {QStringLiteral("pavucontrol")},
};

void openSoundSettings()
{
    QStringList command = Permissions::soundSettingsCommand();
    if (command.isEmpty())
        return;
    const QString program = command.takeFirst();
    QProcess::startDetached(program, command);
}

bool has(const SoundServerState &s, DeviceChoice::Purpose purpose)
{
    return DeviceChoice::choose(s, purpose, {}).has_value();
}

} // namespace

bool Permissions::micGranted()
{
    return has(SoundServer::shared()->state(), DeviceChoice::Purpose::Microphone);
}

bool Permissions::micDenied()
{
    const SoundServerState s = SoundServer::shared()->state();
    return s.answered && !s.connecting && !has(s, DeviceChoice::Purpose::Microphone);
}

bool Permissions::screenGranted()
{
    return has(SoundServer::shared()->state(), DeviceChoice::Purpose::ComputerAudio);
}

void Permissions::requestMic(std::function<void(bool)> completion)
{
    QCoreApplication *app = QCoreApplication::instance();
    requestMicrophoneAccess([app = QPointer(app), completion = std::move(completion)](bool granted) {
        if (!app)
            return;
        QMetaObject::invokeMethod(
            app,
            [completion, granted] {
                if (completion)
                    completion(granted);
            },
            Qt::QueuedConnection);
    });
}

void Permissions::requestScreen()
{
    SoundServer::shared()->connectNow();
}

QStringList Permissions::soundSettingsCommand()
{
    for (const QStringList &candidate : candidates) {
        const QString path = QStandardPaths::findExecutable(candidate.first());
        if (!path.isEmpty())
            return QStringList{path} + candidate.mid(1);
    }
    return {};
}

void Permissions::openScreenSettings()
{
    openSoundSettings();
}

void Permissions::openMicSettings()
{
    openSoundSettings();
}

bool Permissions::startRelaunch(const QString &executable)
{
    // "$1" is the path, handed over as an argument of its own: never part of the script's text.
    return QProcess::startDetached(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("sleep 1; exec \"$1\""), QStringLiteral("tovrin-relaunch"), executable});
}

void Permissions::relaunch()
{
    startRelaunch(QCoreApplication::applicationFilePath());
    QCoreApplication::quit();
}

void Permissions::requestMicrophoneAccess(std::function<void(bool)> answer)
{
    requestMicrophoneAccess(SoundServer::shared(), std::move(answer));
}

void Permissions::requestMicrophoneAccess(std::shared_ptr<SoundServer> server, std::function<void(bool)> answer)
{
    // Connecting can take a moment (with a hung server, until the time-out), so it runs on the
    // global pool, which Qt lets finish before the process exits.
    QThreadPool::globalInstance()->start([server = std::move(server), answer = std::move(answer)] {
        server->connectNow();
        const QDeadlineTimer deadline(5000);
        SoundServerState s = server->state();
        while ((!s.answered || s.connecting) && !deadline.hasExpired()) {
            QThread::msleep(20);
            s = server->state();
        }
        if (answer)
            answer(s.connected);
    });
}
