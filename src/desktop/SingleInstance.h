#pragma once

#include <QObject>
#include <QStringList>

#include <memory>

class QLocalServer;

// One running application per user session. The first start owns the session bus name
// app.tovrin.Tovrin (or, without a bus, a local socket in XDG_RUNTIME_DIR); a later start hands
// its arguments to it and ends. Claimed before anything is grabbed or shown, so the shortcuts are
// never grabbed twice. Main thread only.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    static constexpr const char *serviceName = "app.tovrin.Tovrin";
    static constexpr const char *objectPath = "/app/tovrin/Tovrin";

    enum class Outcome {
        First,      // this process is the one instance; requests arrive through requested()
        HandedOver, // another instance runs and took the arguments
        Failed,     // another instance seems to run but did not answer
    };

    explicit SingleInstance(QObject *parent = nullptr);
    ~SingleInstance() override;

    Outcome claim(const QStringList &arguments);

    // Called over D-Bus by a later start.
    Q_SCRIPTABLE void Activate(const QStringList &arguments);

Q_SIGNALS:
    void requested(const QStringList &arguments);

private:
    Outcome claimOnBus(const QStringList &arguments);
    Outcome claimSocket(const QStringList &arguments);

    QLocalServer *m_server = nullptr;
};
