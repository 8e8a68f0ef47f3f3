#include "support/FakeShortcutsPortal.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QVariantMap>

namespace {
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString connectionName = QStringLiteral("fake-shortcuts-portal");

QString senderPart(const QString &uniqueName)
{
    QString s = uniqueName;
    return s.remove(0, 1).replace(QLatin1Char('.'), QLatin1Char('_'));
}

QVariantMap readMap(const QVariant &v)
{
    QVariantMap map;
    if (v.canConvert<QDBusArgument>())
        v.value<QDBusArgument>() >> map;
    else
        map = v.toMap();
    return map;
}
} // namespace

class FakeShortcutsPortal::Object : public QDBusVirtualObject {
public:
    explicit Object(Options o) : options(o) {}

    Options options;
    mutable QMutex mutex;
    QList<Call> calls;
    QString session;
    QString sessionOwner;
    int sessions = 0;

    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        QDBusConnection bus = connection;
        const QString iface = message.interface();
        const QString member = message.member();
        const QList<QVariant> args = message.arguments();

        if (iface == QLatin1String("org.freedesktop.DBus.Properties") && member == QLatin1String("Get")) {
            if (args.value(0).toString() == shortcutsInterface && args.value(1).toString() == QLatin1String("version"))
                bus.send(message.createReply(QVariant::fromValue(QDBusVariant(1u))));
            else
                bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
                                                  QStringLiteral("no such property")));
            return true;
        }
        if (iface == QLatin1String("org.freedesktop.host.portal.Registry") && member == QLatin1String("Register")) {
            if (!options.registry) {
                bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                                  QStringLiteral("no registry")));
                return true;
            }
            record({member, message.service(), {args.value(0).toString()}});
            bus.send(message.createReply());
            return true;
        }
        if (iface != shortcutsInterface) {
            bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"),
                                              QStringLiteral("no such interface")));
            return true;
        }
        if (member == QLatin1String("CreateSession")) {
            const QVariantMap options_ = readMap(args.value(0));
            const QString token = options_.value(QStringLiteral("handle_token")).toString();
            const QString sessionToken = options_.value(QStringLiteral("session_handle_token")).toString();
            const QString handle = portalPath + QStringLiteral("/session/") + senderPart(message.service()) +
                                   QLatin1Char('/') + sessionToken;
            {
                const QMutexLocker locker(&mutex);
                session = handle;
                sessionOwner = message.service();
                ++sessions;
            }
            record({member, message.service(), {token, sessionToken}});
            respond(bus, message, token, options.createSessionResponse, {{QStringLiteral("session_handle"), handle}});
            return true;
        }
        if (member == QLatin1String("BindShortcuts")) {
            QStringList shortcuts{args.value(0).value<QDBusObjectPath>().path()};
            const QDBusArgument list = args.value(1).value<QDBusArgument>();
            list.beginArray();
            while (!list.atEnd()) {
                QString id;
                QVariantMap properties;
                list.beginStructure();
                list >> id >> properties;
                list.endStructure();
                shortcuts << id + QLatin1Char('|') + properties.value(QStringLiteral("description")).toString() +
                                 QLatin1Char('|') + properties.value(QStringLiteral("preferred_trigger")).toString();
            }
            list.endArray();
            const QString token = readMap(args.value(3)).value(QStringLiteral("handle_token")).toString();
            record({member, message.service(), shortcuts});
            respond(bus, message, token, options.bindResponse, {});
            return true;
        }
        bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), member));
        return true;
    }

    void record(const Call &call)
    {
        const QMutexLocker locker(&mutex);
        calls << call;
    }

    void respond(QDBusConnection &bus, const QDBusMessage &message, const QString &token, uint code,
                 const QVariantMap &results)
    {
        const QString request =
            portalPath + QStringLiteral("/request/") + senderPart(message.service()) + QLatin1Char('/') + token;
        QDBusMessage response = QDBusMessage::createSignal(request, QStringLiteral("org.freedesktop.portal.Request"),
                                                           QStringLiteral("Response"));
        response << code << results;
        const QDBusMessage reply = message.createReply(QVariant::fromValue(QDBusObjectPath(request)));
        if (options.responseBeforeReply) {
            bus.send(response);
            bus.send(reply);
        } else {
            bus.send(reply);
            bus.send(response);
        }
    }
};

FakeShortcutsPortal::FakeShortcutsPortal(Options options)
{
    m_peer = std::make_unique<DBusPeerThread>(
        connectionName,
        [this, options](QDBusConnection &bus) {
            m_object = new Object(options);
            bus.registerVirtualObject(portalPath, m_object, QDBusConnection::SingleNode);
            bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
        },
        [this] {
            QDBusConnection bus(connectionName);
            bus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
            bus.unregisterObject(portalPath);
            delete m_object;
        });
}

FakeShortcutsPortal::~FakeShortcutsPortal() = default;

QList<FakeShortcutsPortal::Call> FakeShortcutsPortal::calls() const
{
    const QMutexLocker locker(&m_object->mutex);
    return m_object->calls;
}

QStringList FakeShortcutsPortal::members() const
{
    QStringList names;
    for (const Call &c : calls())
        names << c.member;
    return names;
}

QString FakeShortcutsPortal::session() const
{
    const QMutexLocker locker(&m_object->mutex);
    return m_object->session;
}

void FakeShortcutsPortal::activate(const QString &id)
{
    m_peer->run([this, id] {
        QDBusMessage signal = QDBusMessage::createSignal(portalPath, shortcutsInterface, QStringLiteral("Activated"));
        signal << QVariant::fromValue(QDBusObjectPath(m_object->session)) << id << quint64(1) << QVariantMap();
        QDBusConnection(connectionName).send(signal);
    });
}

void FakeShortcutsPortal::closeSession()
{
    m_peer->run([this] {
        QDBusMessage signal = QDBusMessage::createSignal(
            m_object->session, QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Closed"));
        signal << QVariantMap();
        QDBusConnection(connectionName).send(signal);
    });
}
