#include "desktop/Permissions.h"

#include "audio/PulseCapture.h"
#include "desktop/SoundServerWatch.h"

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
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

} // namespace

bool Permissions::micGranted()
{
    const SoundServerWatch::State s = SoundServerWatch::shared().state();
    return s.connected && s.hasSource;
}

bool Permissions::micDenied()
{
    const SoundServerWatch::State s = SoundServerWatch::shared().state();
    return s.answered && !(s.connected && s.hasSource);
}

bool Permissions::screenGranted()
{
    const SoundServerWatch::State s = SoundServerWatch::shared().state();
    return s.connected && s.hasMonitor;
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
    SoundServerWatch::shared().state();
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
    // Connecting can take a moment (with a hung server, until the time-out), so it runs on the
    // global pool, which Qt lets finish before the process exits.
    QThreadPool::globalInstance()->start([answer = std::move(answer)] {
        const bool granted = PulseCapture::serverAcceptsConnection(5000);
        if (answer)
            answer(granted);
    });
}
