#include "session/AppSettings.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QSet>
#include <QSettings>
#include <QStorageInfo>

#include <mutex>
#include <optional>
#include <utility>

namespace {

// Every live instance. The store is one for the process, so a write through any instance
// notifies the bindings of all of them: readers see one settings object.
std::mutex instancesLock;
QList<AppSettings *> &instances()
{
    static QList<AppSettings *> list;
    return list;
}

// Values whose write failed: they hold for the rest of the session, over what the file says.
std::mutex sessionLock;
QHash<QString, QVariant> &sessionOnly()
{
    static QHash<QString, QVariant> values;
    return values;
}
// Guarded by sessionLock: each failure is told once, not at every change.
QSet<QString> &toldFailures()
{
    static QSet<QString> told;
    return told;
}

QVariant read(const char *key, const QVariant &fallback)
{
    {
        std::lock_guard guard(sessionLock);
        const auto kept = sessionOnly().constFind(QLatin1String(key));
        if (kept != sessionOnly().constEnd())
            return *kept;
    }
    return AppSettings::store().value(QLatin1String(key), fallback);
}

bool stored(const char *key)
{
    {
        std::lock_guard guard(sessionLock);
        if (sessionOnly().contains(QLatin1String(key)))
            return true;
    }
    return AppSettings::store().contains(QLatin1String(key));
}

// Why the settings file can't be written, in the user's words. QSettings only says that it
// failed, so the file system is asked.
QString whyNotWritten(const QString &file)
{
    QString folder = QFileInfo(file).absolutePath();
    while (!QFileInfo::exists(folder) && QDir(folder).cdUp())
        folder = QFileInfo(folder).absolutePath();
    const QStorageInfo volume(folder);
    if (volume.isValid() && volume.isReadOnly())
        return QStringLiteral("the folder %1 is read-only").arg(folder);
    if (volume.isValid() && volume.bytesAvailable() < 4096)
        return QStringLiteral("the disk holding %1 is full").arg(folder);
    return QStringLiteral("%1 can't be written").arg(file);
}

template <typename Signal> void notifyAll(Signal signal, const QString *message = nullptr)
{
    QList<AppSettings *> readers;
    {
        std::lock_guard guard(instancesLock);
        readers = instances();
    }
    for (AppSettings *reader : readers) {
        if (message)
            Q_EMIT reader->saveFailed(*message);
        else
            Q_EMIT(reader->*signal)();
    }
}

// Writes and notifies only on a real change, so bound controls don't loop. A write that doesn't
// reach the file still holds for this session, and the first such failure is told.
template <typename T, typename Signal> void write(const char *key, const T &value, const T &current, Signal changed)
{
    if (current == value && stored(key))
        return;
    QSettings settings = AppSettings::store();
    settings.setValue(QLatin1String(key), value);
    settings.sync();
    std::optional<QString> failure;
    {
        std::lock_guard guard(sessionLock);
        if (settings.status() == QSettings::NoError) {
            sessionOnly().remove(QLatin1String(key));
        } else {
            sessionOnly().insert(QLatin1String(key), QVariant::fromValue(value));
            const QString message = QStringLiteral("Your settings can't be saved: %1. Changes last until Tovrin quits.")
                                        .arg(whyNotWritten(settings.fileName()));
            if (!toldFailures().contains(message)) {
                toldFailures().insert(message);
                failure = message;
            }
        }
    }
    notifyAll(changed);
    if (failure)
        notifyAll(changed, &*failure);
}

} // namespace

// Organisation and application "Tovrin": ~/.config/Tovrin/Tovrin.conf, or under XDG_CONFIG_HOME.
QSettings AppSettings::store()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Tovrin"), QStringLiteral("Tovrin"));
}

AppSettings &AppSettings::shared()
{
    static AppSettings *instance = new AppSettings;
    return *instance;
}

AppSettings::AppSettings(QObject *parent) : QObject(parent)
{
    std::lock_guard guard(instancesLock);
    instances().append(this);
}

AppSettings::~AppSettings()
{
    std::lock_guard guard(instancesLock);
    instances().removeOne(this);
}

bool AppSettings::onboarded() const
{
    return read("onboarded", false).toBool();
}
QString AppSettings::email() const
{
    return read("email", QString()).toString();
}
QString AppSettings::resume() const
{
    return read("resume", QString()).toString();
}
QString AppSettings::jobDescription() const
{
    return read("jobDescription", QString()).toString();
}
QString AppSettings::extraInstructions() const
{
    return read("extraInstructions", QString()).toString();
}
bool AppSettings::autoAnswer() const
{
    return read("autoAnswer", true).toBool();
}
bool AppSettings::useMic() const
{
    return read("useMic", true).toBool();
}
double AppSettings::overlayOpacity() const
{
    return read("overlayOpacity", 0.92).toDouble();
}
bool AppSettings::clickThrough() const
{
    return read("clickThrough", false).toBool();
}
QString AppSettings::interviewLanguage() const
{
    return read("interviewLanguage", QStringLiteral("en")).toString();
}
QString AppSettings::answerLanguage() const
{
    return read("answerLanguage", QString()).toString();
}

QString AppSettings::answersOn() const
{
    const QString value = read("answersOn", QStringLiteral("screen")).toString();
    return value == QLatin1String("phone") || value == QLatin1String("both") ? value : QStringLiteral("screen");
}

void AppSettings::setOnboarded(bool v)
{
    write("onboarded", v, onboarded(), &AppSettings::onboardedChanged);
}
void AppSettings::setEmail(const QString &v)
{
    write("email", v, email(), &AppSettings::emailChanged);
}
void AppSettings::setResume(const QString &v)
{
    write("resume", v, resume(), &AppSettings::resumeChanged);
}
void AppSettings::setJobDescription(const QString &v)
{
    write("jobDescription", v, jobDescription(), &AppSettings::jobDescriptionChanged);
}
void AppSettings::setExtraInstructions(const QString &v)
{
    write("extraInstructions", v, extraInstructions(), &AppSettings::extraInstructionsChanged);
}
void AppSettings::setAutoAnswer(bool v)
{
    write("autoAnswer", v, autoAnswer(), &AppSettings::autoAnswerChanged);
}
void AppSettings::setUseMic(bool v)
{
    write("useMic", v, useMic(), &AppSettings::useMicChanged);
}
void AppSettings::setOverlayOpacity(double v)
{
    write("overlayOpacity", v, overlayOpacity(), &AppSettings::overlayOpacityChanged);
}
void AppSettings::setClickThrough(bool v)
{
    write("clickThrough", v, clickThrough(), &AppSettings::clickThroughChanged);
}
QString AppSettings::callAudioDevice() const
{
    return read("callAudioDevice", QString()).toString();
}
QString AppSettings::microphoneDevice() const
{
    return read("microphoneDevice", QString()).toString();
}
void AppSettings::setCallAudioDevice(const QString &v)
{
    write("callAudioDevice", v, callAudioDevice(), &AppSettings::callAudioDeviceChanged);
}
void AppSettings::setMicrophoneDevice(const QString &v)
{
    write("microphoneDevice", v, microphoneDevice(), &AppSettings::microphoneDeviceChanged);
}
void AppSettings::setInterviewLanguage(const QString &v)
{
    write("interviewLanguage", v, interviewLanguage(), &AppSettings::interviewLanguageChanged);
}
void AppSettings::setAnswerLanguage(const QString &v)
{
    write("answerLanguage", v, answerLanguage(), &AppSettings::answerLanguageChanged);
}

void AppSettings::setAnswersOn(const QString &v)
{
    write("answersOn", v, answersOn(), &AppSettings::answersOnChanged);
}

QString AppSettings::textSize() const
{
    const QString value = read("textSize", QStringLiteral("default")).toString();
    for (const char *known : {"small", "large", "larger"})
        if (value == QLatin1String(known))
            return value;
    return QStringLiteral("default");
}

void AppSettings::setTextSize(const QString &v)
{
    write("textSize", v, textSize(), &AppSettings::textSizeChanged);
}
