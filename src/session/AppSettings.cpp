#include "session/AppSettings.h"

#include <QSettings>

namespace {

// Organisation and application "Tovrin": ~/.config/Tovrin/Tovrin.conf, or under XDG_CONFIG_HOME.
QSettings store()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Tovrin"), QStringLiteral("Tovrin"));
}

QVariant read(const char *key, const QVariant &fallback)
{
    return store().value(QLatin1String(key), fallback);
}

// Writes and notifies only on a real change, so bound controls don't loop.
template <typename T, typename Signal>
void write(AppSettings *self, const char *key, const T &value, const T &current, Signal changed)
{
    if (current == value && store().contains(QLatin1String(key)))
        return;
    store().setValue(QLatin1String(key), value);
    Q_EMIT(self->*changed)();
}

} // namespace

AppSettings &AppSettings::shared()
{
    static AppSettings *instance = new AppSettings;
    return *instance;
}

AppSettings::AppSettings(QObject *parent) : QObject(parent) {}

bool AppSettings::onboarded() const { return read("onboarded", false).toBool(); }
QString AppSettings::email() const { return read("email", QString()).toString(); }
QString AppSettings::resume() const { return read("resume", QString()).toString(); }
QString AppSettings::jobDescription() const { return read("jobDescription", QString()).toString(); }
QString AppSettings::extraInstructions() const { return read("extraInstructions", QString()).toString(); }
bool AppSettings::autoAnswer() const { return read("autoAnswer", true).toBool(); }
bool AppSettings::useMic() const { return read("useMic", true).toBool(); }
double AppSettings::overlayOpacity() const { return read("overlayOpacity", 0.92).toDouble(); }
bool AppSettings::clickThrough() const { return read("clickThrough", false).toBool(); }

void AppSettings::setOnboarded(bool v) { write(this, "onboarded", v, onboarded(), &AppSettings::onboardedChanged); }
void AppSettings::setEmail(const QString &v) { write(this, "email", v, email(), &AppSettings::emailChanged); }
void AppSettings::setResume(const QString &v) { write(this, "resume", v, resume(), &AppSettings::resumeChanged); }
void AppSettings::setJobDescription(const QString &v)
{
    write(this, "jobDescription", v, jobDescription(), &AppSettings::jobDescriptionChanged);
}
void AppSettings::setExtraInstructions(const QString &v)
{
    write(this, "extraInstructions", v, extraInstructions(), &AppSettings::extraInstructionsChanged);
}
void AppSettings::setAutoAnswer(bool v) { write(this, "autoAnswer", v, autoAnswer(), &AppSettings::autoAnswerChanged); }
void AppSettings::setUseMic(bool v) { write(this, "useMic", v, useMic(), &AppSettings::useMicChanged); }
void AppSettings::setOverlayOpacity(double v)
{
    write(this, "overlayOpacity", v, overlayOpacity(), &AppSettings::overlayOpacityChanged);
}
void AppSettings::setClickThrough(bool v) { write(this, "clickThrough", v, clickThrough(), &AppSettings::clickThroughChanged); }
