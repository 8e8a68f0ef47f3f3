#include "support/FakeStatusNotifierWatcher.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QObject>

class FakeStatusNotifierWatcher::Object : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)

public:
    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList registeredItems() const
    {
        const QMutexLocker locker(&mutex);
        return items;
    }

    mutable QMutex mutex;
    QStringList items;

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString &service, const QDBusMessage &message)
    {
        // Some items send their object path instead of a service name; the sender is the service then.
        const QString name = service.startsWith(QLatin1Char('/')) ? message.service() : service;
        {
            const QMutexLocker locker(&mutex);
            items << name;
        }
        Q_EMIT StatusNotifierItemRegistered(name);
    }
    void RegisterStatusNotifierHost(const QString &) {}

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString &service);
    void StatusNotifierItemUnregistered(const QString &service);
    void StatusNotifierHostRegistered();
};

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher()
{
    m_peer = std::make_unique<DBusPeerThread>(
        QStringLiteral("fake-status-notifier-watcher"),
        [this](QDBusConnection &bus) {
            m_object = new Object;
            bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), m_object,
                               QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                   QDBusConnection::ExportAllProperties);
            bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        },
        [this] {
            QDBusConnection(QStringLiteral("fake-status-notifier-watcher"))
                .unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
            delete m_object;
        });
}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() = default;

QStringList FakeStatusNotifierWatcher::items() const
{
    return m_object->registeredItems();
}

namespace {

struct Row {
    int id;
    QString label;
};

// Waits for a call made on a connection of our own while serving this thread's event loop.
QDBusMessage callServing(const QDBusMessage &call, int timeoutMs)
{
    static const QString name = QStringLiteral("fake-tray-host");
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
    QDBusPendingCall pending = bus.asyncCall(call, timeoutMs);
    const QDeadlineTimer deadline(timeoutMs);
    while (!pending.isFinished() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return pending.isFinished() ? pending.reply() : QDBusMessage();
}

std::optional<QList<Row>> readRows(const QString &item, int timeoutMs)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        item, QStringLiteral("/MenuBar"), QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"));
    call << 0 << -1 << QStringList();
    const QDBusMessage reply = callServing(call, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
        return std::nullopt;
    const QDBusArgument layout = reply.arguments().at(1).value<QDBusArgument>();
    int rootId = 0;
    QVariantMap rootProperties;
    layout.beginStructure();
    layout >> rootId >> rootProperties;
    QList<Row> rows;
    layout.beginArray();
    while (!layout.atEnd()) {
        QDBusVariant child;
        layout >> child;
        const QDBusArgument item = child.variant().value<QDBusArgument>();
        int id = 0;
        QVariantMap properties;
        item.beginStructure();
        item >> id >> properties;
        item.endStructure();
        if (properties.contains(QStringLiteral("visible")) && !properties.value(QStringLiteral("visible")).toBool())
            continue;
        const bool separator = properties.value(QStringLiteral("type")).toString() == QLatin1String("separator");
        rows << Row{id, separator ? QString() : properties.value(QStringLiteral("label")).toString()};
    }
    layout.endArray();
    layout.endStructure();
    return rows;
}

} // namespace

QStringList FakeStatusNotifierWatcher::menuRows(const QString &itemService, int timeoutMs)
{
    QStringList labels;
    if (const auto rows = readRows(itemService, timeoutMs))
        for (const Row &row : *rows)
            labels << row.label;
    return labels;
}

bool FakeStatusNotifierWatcher::clickRow(const QString &itemService, const QString &label, int timeoutMs)
{
    const auto rows = readRows(itemService, timeoutMs);
    if (!rows)
        return false;
    for (const Row &row : *rows) {
        if (row.label != label)
            continue;
        QDBusMessage call = QDBusMessage::createMethodCall(
            itemService, QStringLiteral("/MenuBar"), QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
        call << row.id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(QString())) << 0u;
        return callServing(call, timeoutMs).type() == QDBusMessage::ReplyMessage;
    }
    return false;
}

#include "FakeStatusNotifierWatcher.moc"
