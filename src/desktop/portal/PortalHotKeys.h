#pragma once

#include "desktop/HotKeyBackend.h"

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

class QDBusMessage;
class QDBusServiceWatcher;

// Global shortcuts through the desktop portal's GlobalShortcuts interface (Wayland sessions):
// register the application id with the host registry where the portal has one, create a session,
// bind every shortcut with its description and preferred trigger, and run on Activated. A new
// session (the old one closed, or the portal restarted) is bound again. Each Request's Response is
// subscribed before the call that creates it, because the answer can arrive before the call
// returns. No GlobalShortcuts on the bus, or a refusal, is reported once through onUnavailable.
// Main thread only.
class PortalHotKeys : public QObject, public HotKeyBackend {
    Q_OBJECT

public:
    static constexpr const char *applicationId = "app.tovrin.Tovrin";

    explicit PortalHotKeys(QDBusConnection bus, QObject *parent = nullptr);

    // The GlobalShortcuts version the desktop portal on `bus` offers; none without one. Blocks
    // for the answer (at most `timeoutMs`): for reports, never the running application.
    static std::optional<uint> offeredVersion(const QDBusConnection &bus, int timeoutMs = 2000);
    ~PortalHotKeys() override;

    void add(const HotKeySpec &spec) override;

    // The session the shortcuts are bound in; empty until the portal created one.
    QString sessionHandle() const { return m_session; }
    // True once the portal answered BindShortcuts with success for the current session.
    bool isBound() const { return m_bound; }

Q_SIGNALS:
    // After every successful BindShortcuts (tests wait for it).
    void bound();

private Q_SLOTS:
    void onResponse(const QDBusMessage &message);
    void onActivated(const QDBusMessage &message);
    void onSessionClosed(const QDBusMessage &message);

private:
    enum class Step { CreateSession, Bind };

    void begin();
    void registerApplication();
    void checkInterface();
    void createSession();
    void bindShortcuts();
    // Subscribes to the Response of the request a call with `token` will create, then makes the call.
    void callWithRequest(Step step, const QString &token, const QDBusMessage &call);
    QString requestPath(const QString &token) const;
    void unavailable();
    void resetSession();

    QDBusConnection m_bus;
    QList<HotKeySpec> m_specs;
    QDBusServiceWatcher *m_portalWatcher = nullptr;
    bool m_started = false;
    bool m_told = false;
    bool m_bound = false;
    QString m_session;
    // The one request awaited at a time: its path and what it answers.
    QString m_pendingPath;
    Step m_pendingStep = Step::CreateSession;
    quint64 m_tokens = 0;
};
