#include "ui/settings/PairingLoader.h"

#include "ui/common/WhenFinished.h"
#include <QHostAddress>

PairingLoader::PairingLoader(QObject *parent) : QObject(parent) {}

void PairingLoader::pair()
{
    if (!m_backend)
        return;
    const quint64 request = ++m_request;
    m_busy = true;
    m_error.clear();
    Q_EMIT changed();
    whenFinished(m_backend->pairCompanion(), this, [this, request](const Result<CompanionPairing> &result) {
        if (request != m_request)
            return; // a newer one was asked for
        m_busy = false;
        if (!result) {
            m_error = result.error().errorDescription();
            m_link.clear();
            Q_EMIT changed();
            return;
        }
        const QUrl &link = result.value().link;
        m_link = link.toString(QUrl::FullyEncoded);
        m_server = link.host() + (link.port() > 0 ? QStringLiteral(":%1").arg(link.port()) : QString());
        m_expiresInMinutes = std::max(1, result.value().expiresIn / 60);
        m_loopbackOnly = link.host() == QLatin1String("localhost") || QHostAddress(link.host()).isLoopback();
        Q_EMIT changed();
    });
}

void PairingLoader::clear()
{
    ++m_request;
    m_busy = false;
    m_link.clear();
    m_error.clear();
    Q_EMIT changed();
}
