#pragma once

#include "support/DBusPeerThread.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <memory>

// The desktop portal's GlobalShortcuts interface (and, if asked, the host registry) as
// org.freedesktop.portal.Desktop on the test's session bus, on a thread of its own. It records
// every call, answers each request through its Request object's Response signal (before the
// method's own reply, as a fast portal can), and lets the test press shortcuts and close the
// session. Methods may be called from any thread.
class FakeShortcutsPortal {
public:
    struct Options {
        bool registry = true; // org.freedesktop.host.portal.Registry exists
        uint createSessionResponse = 0;
        uint bindResponse = 0;
        bool responseBeforeReply = true;
    };

    struct Call {
        QString member;   // "Register", "CreateSession", "BindShortcuts"
        QString sender;   // unique name of the caller
        QStringList args; // a readable form: app id; tokens; "id|description|trigger" per shortcut
    };

    explicit FakeShortcutsPortal(Options options);
    FakeShortcutsPortal() : FakeShortcutsPortal(Options{}) {}
    ~FakeShortcutsPortal();

    QList<Call> calls() const;
    QStringList members() const;
    // The session handle of the newest CreateSession; empty before.
    QString session() const;

    // The Activated signal for shortcut `id` in the newest session.
    void activate(const QString &id);
    // The Closed signal of the newest session, as when the desktop ends it.
    void closeSession();

    class Object;

private:
    std::unique_ptr<DBusPeerThread> m_peer;
    Object *m_object = nullptr;
};
