#pragma once

#include "backend/BackendClient.h"
#include "session/AppSettings.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>

#include <QtQml/qqmlregistration.h>
#include <optional>

// The state and the two requests of the sign-in step, for its QML view: the e-mail phase sends
// the address to get a code mailed, the code phase checks the code; on success the address is
// remembered and signedIn() is emitted. The view binds to the properties and writes `email` and
// `code` as the user types.
//
// Requests may overlap (Return sends again while one is in flight); each one that ends clears
// `busy` and sets its own outcome. Main thread only; a request
// that ends after this object is gone changes nothing.
class SignInFlow : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(BackendClient *backend MEMBER m_backend NOTIFY backendChanged)
    Q_PROPERTY(AppSettings *settings MEMBER m_settings NOTIFY settingsChanged)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
    Q_PROPERTY(bool codeSent READ codeSent NOTIFY codeSentChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)       // empty: none
    Q_PROPERTY(QString devCode READ devCode NOTIFY devCodeChanged) // empty: none
    Q_PROPERTY(bool canSendCode READ canSendCode NOTIFY canSendCodeChanged)
    Q_PROPERTY(bool canVerify READ canVerify NOTIFY canVerifyChanged)

public:
    explicit SignInFlow(QObject *parent = nullptr);

    QString email() const { return m_email; }
    QString code() const { return m_code; }
    bool codeSent() const { return m_codeSent; }
    bool busy() const { return m_busy; }
    QString error() const { return m_error.value_or(QString()); }
    QString devCode() const { return m_devCode.value_or(QString()); }
    // The buttons' rules; Return ignores them.
    bool canSendCode() const { return !m_busy && m_email.contains(QLatin1Char('@')); }
    bool canVerify() const { return !m_busy && numericCount(m_code) == 6; }

    void setEmail(const QString &email);
    void setCode(const QString &code);

    Q_INVOKABLE void sendCode();
    Q_INVOKABLE void verify();
    // Back to the e-mail phase with the code cleared; the address, message and dev code stay.
    Q_INVOKABLE void useDifferentEmail();

    // Pure rules, public for their tests.
    static QString trimSpacesAndTabs(const QString &text); // line ends stay
    static QString numericOnly(const QString &text);       // every Unicode number character
    static int numericCount(const QString &text);

    void classBegin() override {}
    void componentComplete() override; // takes the stored address as the initial one

Q_SIGNALS:
    void signedIn();
    void backendChanged();
    void settingsChanged();
    void emailChanged();
    void codeChanged();
    void codeSentChanged();
    void busyChanged();
    void errorChanged();
    void devCodeChanged();
    void canSendCodeChanged();
    void canVerifyChanged();

private:
    void begin();
    void fail(const QString &message);
    void setBusy(bool busy);
    void setCodeSent(bool codeSent);
    void setError(std::optional<QString> error);
    void setDevCode(std::optional<QString> devCode);

    QPointer<BackendClient> m_backend;
    QPointer<AppSettings> m_settings;
    QString m_email;
    QString m_code;
    bool m_codeSent = false;
    bool m_busy = false;
    std::optional<QString> m_error;
    std::optional<QString> m_devCode;
};
