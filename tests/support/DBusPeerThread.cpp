#include "support/DBusPeerThread.h"

#include <QMetaObject>

DBusPeerThread::DBusPeerThread(const QString &connectionName, std::function<void(QDBusConnection &)> setUp,
                               std::function<void()> tearDown)
    : m_name(connectionName), m_tearDown(std::move(tearDown))
{
    m_thread.start();
    m_context = new QObject;
    m_context->moveToThread(&m_thread);
    run([this, setUp] {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_name);
        setUp(bus);
    });
}

DBusPeerThread::~DBusPeerThread()
{
    run([this] {
        if (m_tearDown)
            m_tearDown();
        QDBusConnection::disconnectFromBus(m_name);
        delete m_context;
    });
    m_thread.quit();
    m_thread.wait();
}

void DBusPeerThread::run(const std::function<void()> &work)
{
    QMetaObject::invokeMethod(m_context, work, Qt::BlockingQueuedConnection);
}

QDBusConnection DBusPeerThread::connection() const
{
    return QDBusConnection(m_name);
}
