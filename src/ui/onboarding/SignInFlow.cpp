#include "ui/onboarding/SignInFlow.h"

#include "backend/BackendClient.h"
#include "session/AppSettings.h"
#include "ui/common/WhenFinished.h"

SignInFlow::SignInFlow(QObject *parent) : QObject(parent)
{
    connect(this, &SignInFlow::emailChanged, this, &SignInFlow::canSendCodeChanged);
    connect(this, &SignInFlow::busyChanged, this, &SignInFlow::canSendCodeChanged);
    connect(this, &SignInFlow::codeChanged, this, &SignInFlow::canVerifyChanged);
    connect(this, &SignInFlow::busyChanged, this, &SignInFlow::canVerifyChanged);
}

void SignInFlow::componentComplete()
{
    if (m_settings && m_email.isEmpty())
        setEmail(m_settings->email());
}

void SignInFlow::setEmail(const QString &email)
{
    if (email == m_email)
        return;
    m_email = email;
    Q_EMIT emailChanged();
}

void SignInFlow::setCode(const QString &code)
{
    if (code == m_code)
        return;
    m_code = code;
    Q_EMIT codeChanged();
}

QString SignInFlow::trimSpacesAndTabs(const QString &text)
{
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blank(text.at(begin)))
        ++begin;
    while (end > begin && blank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

QString SignInFlow::numericOnly(const QString &text)
{
    QString digits;
    for (char32_t c : text.toUcs4())
        if (QChar::isNumber(c))
            digits += QString::fromUcs4(&c, 1);
    return digits;
}

int SignInFlow::numericCount(const QString &text)
{
    int count = 0;
    for (char32_t c : text.toUcs4())
        count += QChar::isNumber(c) ? 1 : 0;
    return count;
}

void SignInFlow::begin()
{
    setBusy(true);
    setError(std::nullopt);
}

void SignInFlow::fail(const QString &message)
{
    setError(message);
    setBusy(false);
}

void SignInFlow::sendCode()
{
    begin();
    if (!m_backend)
        return fail(BackendError::signedOut().errorDescription());
    whenFinished(m_backend->startLogin(trimSpacesAndTabs(m_email)), this,
                 [this](const Result<std::optional<QString>> &result) {
                     if (!result)
                         return fail(result.error().errorDescription());
                     setDevCode(result.value());
                     setCodeSent(true);
                     setBusy(false);
                 });
}

void SignInFlow::verify()
{
    begin();
    if (!m_backend)
        return fail(BackendError::signedOut().errorDescription());
    const QString email = trimSpacesAndTabs(m_email).toLower();
    whenFinished(m_backend->verifyLogin(email, numericOnly(m_code)), this, [this, email](const Result<void> &result) {
        if (!result)
            return fail(result.error().errorDescription());
        if (m_settings)
            m_settings->setEmail(email);
        Q_EMIT signedIn();
        setBusy(false);
    });
}

void SignInFlow::useDifferentEmail()
{
    setCodeSent(false);
    setCode(QString());
}

void SignInFlow::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    Q_EMIT busyChanged();
}

void SignInFlow::setCodeSent(bool codeSent)
{
    if (codeSent == m_codeSent)
        return;
    m_codeSent = codeSent;
    Q_EMIT codeSentChanged();
}

void SignInFlow::setError(std::optional<QString> error)
{
    if (error == m_error)
        return;
    m_error = std::move(error);
    Q_EMIT errorChanged();
}

void SignInFlow::setDevCode(std::optional<QString> devCode)
{
    if (devCode == m_devCode)
        return;
    m_devCode = std::move(devCode);
    Q_EMIT devCodeChanged();
}
