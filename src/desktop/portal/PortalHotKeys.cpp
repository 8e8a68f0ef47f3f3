#include "desktop/portal/PortalHotKeys.h"

#include "common/LogCategories.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QVariantMap>

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");
const QString registryInterface = QStringLiteral("org.freedesktop.host.portal.Registry");

// One entry of BindShortcuts' a(sa{sv}).
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

QDBusArgument &operator<<(QDBusArgument &argument, const PortalShortcut &shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, PortalShortcut &shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

// The portal's trigger syntax: modifiers in capitals, then the keysym name.
QString preferredTrigger(const QString &keysym)
{
    return QStringLiteral("CTRL+ALT+") + keysym;
}

} // namespace

Q_DECLARE_METATYPE(PortalShortcut)

PortalHotKeys::PortalHotKeys(QDBusConnection bus, QObject *parent) : QObject(parent), m_bus(std::move(bus))
{
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
}

PortalHotKeys::~PortalHotKeys() = default;

void PortalHotKeys::add(const HotKeySpec &spec)
{
    m_specs << spec;
    if (m_started) {
        // A shortcut added later joins the session's set.
        if (!m_session.isEmpty())
            bindShortcuts();
        return;
    }
    m_started = true;
    // After the current registrations, so one BindShortcuts carries them all.
    QMetaObject::invokeMethod(this, &PortalHotKeys::begin, Qt::QueuedConnection);
}

void PortalHotKeys::begin()
{
    // A portal that restarts forgets our session: start again when it comes back.
    m_portalWatcher = new QDBusServiceWatcher(portalService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_portalWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) {
                resetSession();
                // A new portal knows nothing of us, not even our application id.
                if (!newOwner.isEmpty())
                    registerApplication();
            });
    m_bus.connect(portalService, portalPath, shortcutsInterface, QStringLiteral("Activated"), this,
                  SLOT(onActivated(QDBusMessage)));
    registerApplication();
}

void PortalHotKeys::registerApplication()
{
    // Newer portals identify a host application by the id it registers first; older ones have no
    // registry and answer with an error, which changes nothing.
    QDBusMessage registration =
        QDBusMessage::createMethodCall(portalService, portalPath, registryInterface, QStringLiteral("Register"));
    registration << QString::fromLatin1(applicationId) << QVariantMap();
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(registration), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        checkInterface();
    });
}

std::optional<uint> PortalHotKeys::offeredVersion(const QDBusConnection &bus, int timeoutMs)
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        portalService, portalPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << shortcutsInterface << QStringLiteral("version");
    const QDBusMessage reply = QDBusConnection(bus).call(get, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toUInt();
}

void PortalHotKeys::checkInterface()
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        portalService, portalPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << shortcutsInterface << QStringLiteral("version");
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(get), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        if (w->isError())
            unavailable();
        else
            createSession();
    });
}

QString PortalHotKeys::requestPath(const QString &token) const
{
    QString sender = m_bus.baseService();
    sender.remove(0, 1).replace(QLatin1Char('.'), QLatin1Char('_'));
    return portalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
}

void PortalHotKeys::callWithRequest(Step step, const QString &token, const QDBusMessage &call)
{
    if (!m_pendingPath.isEmpty())
        m_bus.disconnect(portalService, m_pendingPath, requestInterface, QStringLiteral("Response"), this,
                         SLOT(onResponse(QDBusMessage)));
    m_pendingStep = step;
    m_pendingPath = requestPath(token);
    m_bus.connect(portalService, m_pendingPath, requestInterface, QStringLiteral("Response"), this,
                  SLOT(onResponse(QDBusMessage)));
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, expected = m_pendingPath](QDBusPendingCallWatcher *w) {
                w->deleteLater();
                const QDBusPendingReply<QDBusObjectPath> reply = *w;
                if (m_pendingPath != expected)
                    return; // a newer request took over
                if (reply.isError()) {
                    m_pendingPath.clear();
                    unavailable();
                    return;
                }
                // Portals before 0.9 chose their own path; follow it (the answer cannot have come yet,
                // as nobody could have predicted the path).
                const QString actual = reply.value().path();
                if (actual != m_pendingPath) {
                    m_bus.disconnect(portalService, m_pendingPath, requestInterface, QStringLiteral("Response"), this,
                                     SLOT(onResponse(QDBusMessage)));
                    m_pendingPath = actual;
                    m_bus.connect(portalService, m_pendingPath, requestInterface, QStringLiteral("Response"), this,
                                  SLOT(onResponse(QDBusMessage)));
                }
            });
}

void PortalHotKeys::createSession()
{
    const quint64 n = ++m_tokens;
    const QString token = QStringLiteral("tovrin%1").arg(n);
    QDBusMessage call =
        QDBusMessage::createMethodCall(portalService, portalPath, shortcutsInterface, QStringLiteral("CreateSession"));
    call << QVariantMap{{QStringLiteral("handle_token"), token},
                        {QStringLiteral("session_handle_token"), QStringLiteral("tovrin_session%1").arg(n)}};
    callWithRequest(Step::CreateSession, token, call);
}

void PortalHotKeys::bindShortcuts()
{
    QList<PortalShortcut> shortcuts;
    for (const HotKeySpec &spec : std::as_const(m_specs))
        shortcuts << PortalShortcut{spec.name,
                                    {{QStringLiteral("description"), spec.description},
                                     {QStringLiteral("preferred_trigger"), preferredTrigger(spec.keysym)}}};
    const QString token = QStringLiteral("tovrin%1").arg(++m_tokens);
    QDBusMessage call =
        QDBusMessage::createMethodCall(portalService, portalPath, shortcutsInterface, QStringLiteral("BindShortcuts"));
    call << QVariant::fromValue(QDBusObjectPath(m_session)) << QVariant::fromValue(shortcuts) << QString()
         << QVariantMap{{QStringLiteral("handle_token"), token}};
    callWithRequest(Step::Bind, token, call);
}

void PortalHotKeys::onResponse(const QDBusMessage &message)
{
    if (message.path() != m_pendingPath)
        return;
    m_bus.disconnect(portalService, m_pendingPath, requestInterface, QStringLiteral("Response"), this,
                     SLOT(onResponse(QDBusMessage)));
    m_pendingPath.clear();
    const QList<QVariant> args = message.arguments();
    const uint code = args.value(0).toUInt();
    if (code != 0) {
        // 1: the user cancelled, 2: the portal refused or failed.
        qCInfo(lcDesktop) << "the shortcuts portal answered" << code << "to" << message.path();
        unavailable();
        return;
    }
    QVariantMap results;
    if (args.size() > 1)
        args.at(1).value<QDBusArgument>() >> results;
    if (m_pendingStep == Step::CreateSession) {
        const QVariant handle = results.value(QStringLiteral("session_handle"));
        // A string in the portal documentation; some portals send an object path.
        m_session = handle.metaType() == QMetaType::fromType<QDBusObjectPath>() ? handle.value<QDBusObjectPath>().path()
                                                                                : handle.toString();
        if (m_session.isEmpty()) {
            unavailable();
            return;
        }
        m_bus.connect(portalService, m_session, sessionInterface, QStringLiteral("Closed"), this,
                      SLOT(onSessionClosed(QDBusMessage)));
        bindShortcuts();
        return;
    }
    m_bound = true;
    Q_EMIT bound();
}

void PortalHotKeys::onActivated(const QDBusMessage &message)
{
    const QList<QVariant> args = message.arguments();
    if (args.size() < 2 || m_session.isEmpty())
        return;
    if (args.at(0).value<QDBusObjectPath>().path() != m_session)
        return;
    const QString name = args.at(1).toString();
    for (const HotKeySpec &spec : std::as_const(m_specs))
        if (spec.name == name && onPressed)
            onPressed(spec.id);
}

void PortalHotKeys::onSessionClosed(const QDBusMessage &message)
{
    if (message.path() != m_session)
        return;
    resetSession();
    createSession();
}

void PortalHotKeys::resetSession()
{
    if (!m_session.isEmpty())
        m_bus.disconnect(portalService, m_session, sessionInterface, QStringLiteral("Closed"), this,
                         SLOT(onSessionClosed(QDBusMessage)));
    m_session.clear();
    m_bound = false;
}

void PortalHotKeys::unavailable()
{
    if (m_told)
        return;
    m_told = true;
    qCInfo(lcDesktop) << "no global shortcuts through the desktop portal";
    if (onUnavailable)
        onUnavailable();
}
