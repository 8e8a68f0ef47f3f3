#pragma once

#include "backend/BackendClient.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QtQml/qqmlregistration.h>
#include <optional>

// The Account tab's account, for its QML view: load() asks the server for it (the view calls it
// each time the tab is shown). A load sets either the account or the error and clears neither:
// an error stays until a load succeeds, and a loaded account is shown (the view prefers it) until
// a newer one replaces it. Main thread only; a load in flight never touches a destroyed loader.
class AccountLoader : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(BackendClient *backend MEMBER m_backend NOTIFY backendChanged)
    Q_PROPERTY(bool hasAccount READ hasAccount NOTIFY accountChanged)
    Q_PROPERTY(QString email READ email NOTIFY accountChanged)
    Q_PROPERTY(qint64 minutesUsed READ minutesUsed NOTIFY accountChanged)
    Q_PROPERTY(qint64 minutesLimit READ minutesLimit NOTIFY accountChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)

public:
    explicit AccountLoader(QObject *parent = nullptr);

    bool hasAccount() const { return m_account.has_value(); }
    QString email() const { return m_account ? m_account->email : QString(); }
    qint64 minutesUsed() const { return m_account ? m_account->minutesUsed : 0; }
    qint64 minutesLimit() const { return m_account ? m_account->minutesLimit : 0; }
    bool hasError() const { return m_error.has_value(); }
    QString error() const { return m_error.value_or(QString()); }

    Q_INVOKABLE void load();

Q_SIGNALS:
    void backendChanged();
    void accountChanged();
    void errorChanged();

private:
    QPointer<BackendClient> m_backend;
    std::optional<Account> m_account;
    std::optional<QString> m_error;
};
