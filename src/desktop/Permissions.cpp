#include "desktop/Permissions.h"

#include "audio/PulseCapture.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QThreadPool>

namespace {

// A local socket answers at once; the bound only matters for a hung server.
constexpr int queryTimeoutMs = 300;

void openSoundSettings()
{
    const QList<QStringList> launchers = {
        {QStringLiteral("gnome-control-center"), QStringLiteral("sound")},
        {QStringLiteral("systemsettings"), QStringLiteral("kcm_pulseaudio")},
        {QStringLiteral("pavucontrol")},
    };
    for (const QStringList &launcher : launchers) {
        const QString program = QStandardPaths::findExecutable(launcher.first());
        if (!program.isEmpty() && QProcess::startDetached(program, launcher.mid(1)))
            return;
    }
}

} // namespace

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

bool Permissions::micGranted()
{
    return PulseCapture::serverAcceptsConnection(queryTimeoutMs);
}

bool Permissions::micDenied()
{
    return !micGranted();
}

bool Permissions::screenGranted()
{
    return PulseCapture::serverAcceptsConnection(queryTimeoutMs);
}

void Permissions::requestMic(std::function<void(bool)> completion)
{
    requestMicrophoneAccess([completion = std::move(completion)](bool granted) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [completion, granted] {
                if (completion)
                    completion(granted);
            },
            Qt::QueuedConnection);
    });
}

void Permissions::requestScreen() {}

void Permissions::openScreenSettings()
{
    openSoundSettings();
}

void Permissions::openMicSettings()
{
    openSoundSettings();
}

void Permissions::relaunch()
{
    // The path goes to the shell as a positional argument, quoted in the script, so no character
    // in it is interpreted.
    QProcess::startDetached(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("sleep 1; exec \"$0\""),
                                                        QCoreApplication::applicationFilePath()});
    QCoreApplication::quit();
}
