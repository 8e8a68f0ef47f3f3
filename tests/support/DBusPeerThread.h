#pragma once

#include <QDBusConnection>
#include <QString>
#include <QThread>

#include <functional>

// A thread with a bus connection of its own, for a test peer that must answer while the test's
// main thread is blocked in a synchronous D-Bus call (Qt's tray code makes some). The peer's
// objects are created and registered on the thread by `setUp`, which runs before the
// constructor returns; `tearDown` runs on the thread before it ends.
class DBusPeerThread {
public:
    DBusPeerThread(const QString &connectionName, std::function<void(QDBusConnection &)> setUp,
                   std::function<void()> tearDown);
    ~DBusPeerThread();
    DBusPeerThread(const DBusPeerThread &) = delete;
    DBusPeerThread &operator=(const DBusPeerThread &) = delete;

    // Runs `work` on the peer's thread and waits for it.
    void run(const std::function<void()> &work);
    QDBusConnection connection() const;

private:
    QString m_name;
    QThread m_thread;
    QObject *m_context = nullptr;
    std::function<void()> m_tearDown;
};
