#pragma once

#include "backend/BackendClient.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QtQml/qqmlregistration.h>

// The pairing window's model: pair() asks the server for a new single-use link for the user's
// phone, which the view shows as text and as a QR code (QrCodeItem). Only the latest request is shown. Main thread only; a request in flight never
// touches a destroyed loader.
class PairingLoader : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(BackendClient *backend MEMBER m_backend NOTIFY backendChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString link READ link NOTIFY changed)
    Q_PROPERTY(QString server READ server NOTIFY changed)
    Q_PROPERTY(int expiresInMinutes READ expiresInMinutes NOTIFY changed)
    // The server is on this computer only (a loopback address): no phone can reach it.
    Q_PROPERTY(bool loopbackOnly READ loopbackOnly NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)

public:
    explicit PairingLoader(QObject *parent = nullptr);

    bool busy() const { return m_busy; }
    QString link() const { return m_link; }
    QString server() const { return m_server; }
    int expiresInMinutes() const { return m_expiresInMinutes; }
    bool loopbackOnly() const { return m_loopbackOnly; }
    QString error() const { return m_error; }

    Q_INVOKABLE void pair();
    // Forgets the link shown (when the window closes: it is single-use anyway).
    Q_INVOKABLE void clear();

Q_SIGNALS:
    void backendChanged();
    void changed();

private:
    QPointer<BackendClient> m_backend;
    quint64 m_request = 0;
    bool m_busy = false;
    QString m_link;
    QString m_server;
    int m_expiresInMinutes = 0;
    bool m_loopbackOnly = false;
    QString m_error;
};
