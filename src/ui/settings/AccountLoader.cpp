#include "ui/settings/AccountLoader.h"

#include "ui/common/WhenFinished.h"

AccountLoader::AccountLoader(QObject *parent) : QObject(parent) {}

void AccountLoader::load()
{
    if (!m_backend)
        return;
    whenFinished(m_backend->account(), this, [this](const Result<Account> &result) {
        if (result) {
            m_account = result.value();
            Q_EMIT accountChanged();
        } else {
            m_error = result.error().errorDescription();
            Q_EMIT errorChanged();
        }
    });
}
