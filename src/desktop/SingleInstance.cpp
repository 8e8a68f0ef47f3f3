#include "desktop/SingleInstance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>

namespace {

constexpr int handOverTimeoutMs = 5000;
const char *const interfaceName = "app.tovrin.Tovrin";

QString socketPath()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return runtime.isEmpty() ? QString() : QDir(runtime).filePath(QStringLiteral("tovrin.instance"));
}

} // namespace

SingleInstance::SingleInstance(QObject *parent) : QObject(parent) {}

SingleInstance::~SingleInstance() = default;

SingleInstance::Outcome SingleInstance::claim(const QStringList &arguments)
{
    if (QDBusConnection::sessionBus().isConnected())
        return claimOnBus(arguments);
    return claimSocket(arguments);
}

SingleInstance::Outcome SingleInstance::claimOnBus(const QStringList &arguments)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString name = QString::fromLatin1(serviceName);
    // The object first, so a request arriving the moment the name is ours finds it.
    bus.registerObject(QString::fromLatin1(objectPath), QString::fromLatin1(interfaceName), this,
                       QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportScriptableInvokables);
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus.interface()->registerService(
        name, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered)
        return Outcome::First;
    bus.unregisterObject(QString::fromLatin1(objectPath));

    QDBusMessage call = QDBusMessage::createMethodCall(name, QString::fromLatin1(objectPath),
                                                       QString::fromLatin1(interfaceName), QStringLiteral("Activate"));
    call << arguments;
    const QDBusMessage answer = bus.call(call, QDBus::Block, handOverTimeoutMs);
    return answer.type() == QDBusMessage::ReplyMessage ? Outcome::HandedOver : Outcome::Failed;
}

SingleInstance::Outcome SingleInstance::claimSocket(const QStringList &arguments)
{
    const QString path = socketPath();
    if (path.isEmpty())
        return Outcome::First; // nowhere private to meet: run on our own

    QLocalSocket socket;
    socket.connectToServer(path);
    if (socket.waitForConnected(1000)) {
        socket.write(QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact) + '\n');
        socket.flush();
        // The first instance answers one byte once it has taken the request.
        const bool taken = socket.waitForReadyRead(handOverTimeoutMs) && socket.read(1) == "1";
        return taken ? Outcome::HandedOver : Outcome::Failed;
    }

    // Nobody answers: a socket left by an instance that crashed.
    QLocalServer::removeServer(path);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path))
        return Outcome::First;
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *client = m_server->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                if (!client->canReadLine())
                    return;
                const QJsonArray array = QJsonDocument::fromJson(client->readLine()).array();
                QStringList arguments;
                for (const QJsonValue &v : array)
                    arguments << v.toString();
                client->write("1");
                client->flush();
                Activate(arguments);
            });
        }
    });
    return Outcome::First;
}

void SingleInstance::Activate(const QStringList &arguments)
{
    // After the caller has its answer.
    QMetaObject::invokeMethod(
        this, [this, arguments] { Q_EMIT requested(arguments); }, Qt::QueuedConnection);
}
