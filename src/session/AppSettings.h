#pragma once

#include <QObject>
#include <QSettings>
#include <QString>

// The persisted user settings. Every read goes to the store, so a value written anywhere is
// seen at once everywhere, and a real change notifies every instance, so all bindings follow it;
// nothing is written until a value is set. Instances live on the main thread.
class AppSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool onboarded READ onboarded WRITE setOnboarded NOTIFY onboardedChanged)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(QString resume READ resume WRITE setResume NOTIFY resumeChanged)
    Q_PROPERTY(QString jobDescription READ jobDescription WRITE setJobDescription NOTIFY jobDescriptionChanged)
    Q_PROPERTY(
        QString extraInstructions READ extraInstructions WRITE setExtraInstructions NOTIFY extraInstructionsChanged)
    Q_PROPERTY(bool autoAnswer READ autoAnswer WRITE setAutoAnswer NOTIFY autoAnswerChanged)
    Q_PROPERTY(bool useMic READ useMic WRITE setUseMic NOTIFY useMicChanged)
    Q_PROPERTY(double overlayOpacity READ overlayOpacity WRITE setOverlayOpacity NOTIFY overlayOpacityChanged)
    Q_PROPERTY(bool clickThrough READ clickThrough WRITE setClickThrough NOTIFY clickThroughChanged)
    // The sound server's names of the chosen output (whose sound is the call) and microphone;
    // empty for the defaults, which follow the desktop's choice.
    Q_PROPERTY(QString callAudioDevice READ callAudioDevice WRITE setCallAudioDevice NOTIFY callAudioDeviceChanged)
    Q_PROPERTY(QString microphoneDevice READ microphoneDevice WRITE setMicrophoneDevice NOTIFY microphoneDeviceChanged)
    Q_PROPERTY(
        QString interviewLanguage READ interviewLanguage WRITE setInterviewLanguage NOTIFY interviewLanguageChanged)
    Q_PROPERTY(QString answerLanguage READ answerLanguage WRITE setAnswerLanguage NOTIFY answerLanguageChanged)
    Q_PROPERTY(QString answersOn READ answersOn WRITE setAnswersOn NOTIFY answersOnChanged)
    Q_PROPERTY(QString textSize READ textSize WRITE setTextSize NOTIFY textSizeChanged)

public:
    // Created on first use (thread-safe), never released.
    static AppSettings &shared();

    // The application's settings file. Other state kept beside the settings (the overlay's frame)
    // lives here too, under its own keys.
    static QSettings store();

    explicit AppSettings(QObject *parent = nullptr);
    ~AppSettings() override;

    bool onboarded() const;
    QString email() const;
    QString resume() const;
    QString jobDescription() const;
    QString extraInstructions() const;
    bool autoAnswer() const;
    bool useMic() const;
    double overlayOpacity() const;
    bool clickThrough() const;
    QString callAudioDevice() const;
    QString microphoneDevice() const;
    // The speech service's code of the language the interview is spoken in ("en" by default). The
    // stored text as is: readers resolve it through the language table.
    QString interviewLanguage() const;
    // The code of the language answers are written in; empty (the default) means the
    // interview's language.
    QString answerLanguage() const;
    // Where answers show: "screen" (the overlay, the default), "phone" (the paired phone only:
    // the overlay stays hidden while listening) or "both". Anything else reads as "screen".
    QString answersOn() const;
    bool answersOnScreen() const { return answersOn() != QLatin1String("phone"); }
    // The overlay's text size: "small", "default", "large" or "larger". Anything else reads as
    // "default".
    QString textSize() const;

    void setOnboarded(bool value);
    void setEmail(const QString &value);
    void setResume(const QString &value);
    void setJobDescription(const QString &value);
    void setExtraInstructions(const QString &value);
    void setAutoAnswer(bool value);
    void setUseMic(bool value);
    void setOverlayOpacity(double value);
    void setClickThrough(bool value);
    void setCallAudioDevice(const QString &value);
    void setMicrophoneDevice(const QString &value);
    void setInterviewLanguage(const QString &value);
    void setAnswerLanguage(const QString &value);
    void setAnswersOn(const QString &value);
    void setTextSize(const QString &value);

Q_SIGNALS:
    // A setting could not be written to the settings file, with why; it holds for the session
    // all the same. Emitted on every instance, once for each different failure.
    void saveFailed(const QString &message);
    void onboardedChanged();
    void emailChanged();
    void resumeChanged();
    void jobDescriptionChanged();
    void extraInstructionsChanged();
    void autoAnswerChanged();
    void useMicChanged();
    void overlayOpacityChanged();
    void clickThroughChanged();
    void callAudioDeviceChanged();
    void microphoneDeviceChanged();
    void interviewLanguageChanged();
    void answerLanguageChanged();
    void answersOnChanged();
    void textSizeChanged();
};
