#pragma once

#include "support/DBusPeerThread.h"

#include <QMutex>
#include <QStringList>

#include <memory>

// A minimal org.kde.StatusNotifierWatcher with a host registered, on the test's session bus and
// a thread of its own: tray icons register with it, and the test reads their exported menu over
// D-Bus. Methods may be called from any thread.
class FakeStatusNotifierWatcher {
public:
    FakeStatusNotifierWatcher();
    ~FakeStatusNotifierWatcher();

    // Services of the items registered so far, in order.
    QStringList items() const;

    // The top-level rows of an item's menu (com.canonical.dbusmenu GetLayout at /MenuBar, read
    // over a connection of its own): labels with mnemonics as sent, "" for separators, invisible
    // rows left out. Serves the caller's event loop while it waits (the item may live there).
    static QStringList menuRows(const QString &itemService, int timeoutMs = 5000);
    // Triggers a menu row by its label, as a tray host does when the user clicks it.
    static bool clickRow(const QString &itemService, const QString &label, int timeoutMs = 5000);

    class Object;

private:
    std::unique_ptr<DBusPeerThread> m_peer;
    Object *m_object = nullptr;
};
