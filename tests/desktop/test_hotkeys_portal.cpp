// test-locks: portal
#include "app/Commands.h"
#include "desktop/HotKeys.h"
#include "desktop/portal/PortalHotKeys.h"
#include "common/Shortcuts.h"
#include "support/FakeShortcutsPortal.h"

#include <QDBusConnection>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <memory>

namespace {

// The application's shortcuts on the portal back end over the real session bus.
struct Registered {
    std::unique_ptr<HotKeys> hotKeys;
    // Points at the back end that hotKeys owns, so it stays valid just as long as hotKeys does.
    PortalHotKeys *portal = nullptr;
    // Holds one entry for each activation, the action's value plus one, so the first action is
    // recorded as 1 and not as 0.
    QList<quint32> fired;
    int unavailable = 0;
    bool allOnMainThread = true;

    Registered()
    {
        auto backend = std::make_unique<PortalHotKeys>(QDBusConnection::sessionBus());
        // The pointer must be taken before the move on the next line, which leaves backend empty.
        portal = backend.get();
        hotKeys = std::make_unique<HotKeys>(std::move(backend));
        // Set before the first key is registered, so that a report made during registration is
        // counted too.
        hotKeys->onUnavailable = [this] { ++unavailable; };
        for (const Shortcuts::Shortcut &s : Shortcuts::table) {
            const Commands::Command &c = Commands::command(s.action);
            // The action is captured by value because s ends with the loop. The captured this
            // means a Registered must stay at its address while its hotKeys can still run actions.
            hotKeys->registerKey(QLatin1String(c.name), QLatin1String(s.key), QString::fromUtf8(c.description),
                                 [this, action = s.action] {
                                     fired << quint32(action) + 1;
                                     // Once false this stays false, so a single activation on
                                     // another thread is enough to fail the check at the end.
                                     allOnMainThread = allOnMainThread && QThread::currentThread() ==
                                                                              QCoreApplication::instance()->thread();
                                 });
        }
    }
};

// Each entry is id|description|trigger, in the order of registration. An action is recorded by its
// place here counted from one: toggle-listening gives 1, clear gives 4, toggle-click-through gives
// 5.
const QStringList boundShortcuts{
    "toggle-listening|Start or stop listening|CTRL+ALT+s",          "answer-now|Answer now|CTRL+ALT+Return",
    "toggle-overlay|Show or hide the overlay|CTRL+ALT+space",       "clear|Clear the answer|CTRL+ALT+k",
    "toggle-click-through|Turn click-through on or off|CTRL+ALT+x",
    "previous-answer|Show the earlier answer|CTRL+ALT+Page_Up",     "next-answer|Show the later answer|CTRL+ALT+Page_Down",
};

} // namespace

class TestHotKeysPortal : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void bindsTheShortcutsAndRunsActivations_data();
    void bindsTheShortcutsAndRunsActivations();
    void bindsAgainInANewSession();
    void bindsAgainWhenThePortalRestarts();
    void aRefusalIsToldOnce_data();
    void aRefusalIsToldOnce();
    void noPortalIsToldOnce();
};

void TestHotKeysPortal::init()
{
    // A skip in init() skips the test function about to run, and init() runs before each of them,
    // so without the variable nothing here touches the bus.
    if (!qEnvironmentVariableIsSet("TOVRIN_TEST_ENV"))
        QSKIP("needs the private session bus of scripts/test-env.sh");
}

void TestHotKeysPortal::bindsTheShortcutsAndRunsActivations_data()
{
    QTest::addColumn<bool>("registry");
    // A portal answers a request with a signal that may overtake the reply to the method call
    // itself. The rows cover both orders, since a client that starts listening only after the
    // reply would miss the early signal.
    QTest::addColumn<bool>("responseBeforeReply");
    QTest::addColumn<QStringList>("members");
    QTest::newRow("newer portal, answer before the reply")
        << true << true << QStringList{"Register", "CreateSession", "BindShortcuts"};
    QTest::newRow("newer portal, answer after the reply")
        << true << false << QStringList{"Register", "CreateSession", "BindShortcuts"};
    QTest::newRow("portal without a registry") << false << true << QStringList{"CreateSession", "BindShortcuts"};
}

void TestHotKeysPortal::bindsTheShortcutsAndRunsActivations()
{
    QFETCH(bool, registry);
    QFETCH(bool, responseBeforeReply);
    QFETCH(QStringList, members);

    FakeShortcutsPortal::Options options;
    options.registry = registry;
    options.responseBeforeReply = responseBeforeReply;
    // The fake is made before Registered so that it is on the bus when the back end looks for a
    // portal. Locals are destroyed in reverse, so the back end also goes first.
    FakeShortcutsPortal portal(options);
    Registered r;
    // Binding takes several bus messages, so the check has to spin the event loop until they have
    // been handled.
    QTRY_VERIFY(r.portal->isBound());

    QCOMPARE(portal.members(), members);
    const QList<FakeShortcutsPortal::Call> calls = portal.calls();
    if (registry)
        QCOMPARE(calls.first().args, QStringList{"app.tovrin.Tovrin"});
    // The member list checked above ends with BindShortcuts, so the last call is the bind. Its
    // first argument is the session and the rest are the shortcuts.
    const FakeShortcutsPortal::Call bind = calls.last();
    QCOMPARE(bind.args.first(), portal.session());
    QCOMPARE(bind.args.mid(1), boundShortcuts);
    QCOMPARE(r.portal->sessionHandle(), portal.session());

    portal.activate("toggle-listening");
    portal.activate("clear");
    // The unknown id is sent between known ones. When 5 has arrived after 1 and 4, the unknown one
    // has been passed over without an entry.
    portal.activate("no-such-shortcut");
    portal.activate("toggle-click-through");
    QTRY_COMPARE(r.fired, (QList<quint32>{1, 4, 5}));
    QVERIFY(r.allOnMainThread);
    QCOMPARE(r.unavailable, 0);
}

void TestHotKeysPortal::bindsAgainInANewSession()
{
    FakeShortcutsPortal portal;
    Registered r;
    QTRY_VERIFY(r.portal->isBound());
    const QString first = portal.session();

    // The spy is made after the first binding, so a count of 1 means exactly one new binding.
    QSignalSpy bound(r.portal, &PortalHotKeys::bound);
    portal.closeSession();
    QTRY_COMPARE(bound.size(), 1);
    QVERIFY(portal.session() != first);
    // Register appears once although there are two sessions: the registration belongs to the bus
    // connection, which outlives a session.
    QCOMPARE(portal.members(),
             (QStringList{"Register", "CreateSession", "BindShortcuts", "CreateSession", "BindShortcuts"}));
    QCOMPARE(portal.calls().last().args.mid(1), boundShortcuts);

    portal.activate("answer-now");
    QTRY_COMPARE(r.fired, QList<quint32>{2});
}

void TestHotKeysPortal::bindsAgainWhenThePortalRestarts()
{
    auto portal = std::make_unique<FakeShortcutsPortal>();
    Registered r;
    QTRY_VERIFY(r.portal->isBound());

    portal.reset();
    // Losing the portal is noticed through the event loop, and the old session handle has to be
    // dropped with it.
    QTRY_VERIFY(!r.portal->isBound());
    QVERIFY(r.portal->sessionHandle().isEmpty());
    portal = std::make_unique<FakeShortcutsPortal>();
    QTRY_VERIFY(r.portal->isBound());
    // The second fake keeps its own record, so a full list starting with Register shows that the
    // application registers anew with a restarted portal.
    QCOMPARE(portal->members(), (QStringList{"Register", "CreateSession", "BindShortcuts"}));
    portal->activate("toggle-overlay");
    QTRY_COMPARE(r.fired, QList<quint32>{3});
    // A portal that goes away and returns is not reported as unavailable.
    QCOMPARE(r.unavailable, 0);
}

void TestHotKeysPortal::aRefusalIsToldOnce_data()
{
    QTest::addColumn<uint>("createSessionResponse");
    QTest::addColumn<uint>("bindResponse");
    QTest::addColumn<QStringList>("members");
    // In a portal response 0 means success, 1 cancelled by the user and 2 ended some other way. A
    // refused session must stop the sequence before BindShortcuts.
    QTest::newRow("session refused") << 2u << 0u << QStringList{"Register", "CreateSession"};
    QTest::newRow("binding cancelled by the user")
        << 0u << 1u << QStringList{"Register", "CreateSession", "BindShortcuts"};
}

void TestHotKeysPortal::aRefusalIsToldOnce()
{
    QFETCH(uint, createSessionResponse);
    QFETCH(uint, bindResponse);
    QFETCH(QStringList, members);

    FakeShortcutsPortal::Options options;
    options.createSessionResponse = createSessionResponse;
    options.bindResponse = bindResponse;
    FakeShortcutsPortal portal(options);
    Registered r;
    QTRY_COMPARE(r.unavailable, 1);
    // The wait above ends at the first report, so more time is given for a second one to show up.
    QTest::qWait(200);
    QCOMPARE(r.unavailable, 1);
    QCOMPARE(portal.members(), members);
    QVERIFY(!r.portal->isBound());
}

void TestHotKeysPortal::noPortalIsToldOnce()
{
    // No fake is created in this test, so the back end finds no portal to talk to and has to
    // report that by itself.
    Registered r;
    QTRY_COMPARE(r.unavailable, 1);
    QTest::qWait(200);
    QCOMPARE(r.unavailable, 1);
    QVERIFY(!r.portal->isBound());
}

QTEST_GUILESS_MAIN(TestHotKeysPortal)
#include "test_hotkeys_portal.moc"
