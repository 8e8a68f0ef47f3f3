#include "desktop/tray/TrayIcon.h"

#include "common/LogCategories.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace {
const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");
} // namespace

TrayIcon::TrayIcon(QMenu *menu, std::chrono::milliseconds wait, QObject *parent) : QObject(parent), m_menu(menu)
{
    m_deadline.setSingleShot(true);
    m_deadline.setInterval(wait);
    connect(&m_deadline, &QTimer::timeout, this, &TrayIcon::create);
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::start()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        create();
        return;
    }
    auto *watcher = new QDBusServiceWatcher(watcherService, bus, QDBusServiceWatcher::WatchForRegistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, &TrayIcon::queryHost);
    bus.connect(watcherService, watcherPath, watcherService, QStringLiteral("StatusNotifierHostRegistered"), this,
                SLOT(hostRegistered()));
    m_deadline.start();
    queryHost();
}

TrayIcon::Host TrayIcon::statusNotifierHost(int timeoutMs)
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        watcherService, watcherPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << watcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return Host::NoWatcher;
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toBool() ? Host::HostPresent
                                                                                  : Host::WatcherWithoutHost;
}

void TrayIcon::hostRegistered()
{
    queryHost();
}

void TrayIcon::queryHost()
{
    if (m_icon)
        return;
    // Asynchronous: a watcher that hangs must not hold up the start.
    QDBusMessage get = QDBusMessage::createMethodCall(
        watcherService, watcherPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << watcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    auto *call = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(get), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *w;
        if (!reply.isError() && reply.value().variant().toBool())
            create();
    });
}

void TrayIcon::setToolTip(const QString &text)
{
    m_toolTip = text;
    if (m_icon)
        m_icon->setToolTip(text);
}

void TrayIcon::create()
{
    if (m_icon)
        return;
    m_deadline.stop();
    // The first tray query: Qt picks its back end here, for good.
    m_icon = std::make_unique<QSystemTrayIcon>(QIcon(QStringLiteral(":/tovrin/desktop/tray/icons/tray.svg")));
    m_icon->setToolTip(m_toolTip);
    m_icon->setContextMenu(m_menu);
    connect(m_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && onActivated)
            onActivated();
    });
    m_icon->show();
    qCInfo(lcDesktop) << "tray icon made; a tray is available:" << QSystemTrayIcon::isSystemTrayAvailable();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        Q_EMIT shown();
    } else if (onUnavailable) {
        onUnavailable();
    }
}
