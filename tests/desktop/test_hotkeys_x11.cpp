// test-locks: x11
#include "desktop/HotKeys.h"
#include "desktop/x11/X11HotKeys.h"
#include "common/Shortcuts.h"
#include "support/XTestSession.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <memory>

using XTestSession::xdotool;

namespace {

// The shortcuts of the application registered on a fresh back end; each press is recorded
// with the thread it ran on.
struct Registered {
    std::unique_ptr<HotKeys> hotKeys;
    // Points into hotKeys, which owns the back end. It is read before the move below empties the
    // local pointer.
    X11HotKeys *x11 = nullptr;
    // Numbers of the shortcuts that ran, in the order they ran, counted from 1 in table order.
    QList<quint32> fired;
    // What registerKey returned, kept apart from the expected numbers so that a test can compare
    // the two.
    QList<quint32> ids;
    bool allOnMainThread = true;

    Registered()
    {
        auto backend = X11HotKeys::create();
        x11 = backend.get();
        hotKeys = std::make_unique<HotKeys>(std::move(backend));
        quint32 n = 0;
        for (const Shortcuts::Shortcut &s : Shortcuts::table) {
            // The action captures this constant and not n, which goes on counting: the third
            // shortcut records 3 even though n ends at 7.
            const quint32 expected = ++n;
            ids << hotKeys->registerKey(
                QStringLiteral("k%1").arg(n), QLatin1String(s.key), QString(), [this, expected] {
                    fired << expected;
                    allOnMainThread = allOnMainThread && QThread::currentThread() == qGuiApp->thread();
                });
        }
    }
};

// Another X client: its own connection to the server, holding a grab of its own.
class OtherClient {
public:
    // A null display name makes xcb read DISPLAY, so this client reaches the same server as the
    // application. To the server it is still a separate client, and its grabs compete with those
    // of the application.
    OtherClient() : m_connection(xcb_connect(nullptr, nullptr)) {}
    ~OtherClient() { xcb_disconnect(m_connection); }

    // Grabs Ctrl+Alt+`keysym` (with every lock combination) on the root window.
    bool grab(xcb_keysym_t keysym)
    {
        xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(m_connection);
        // A key symbol can sit on several keys, so this returns an allocated list, or null if no
        // key has it. The grab uses the first entry.
        xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols, keysym);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        bool ok = codes != nullptr;
        // The server compares the modifiers of a grab exactly, so Ctrl+Alt+K with NumLock on is
        // another combination than without. Four grabs cover neither lock, NumLock, CapsLock and
        // both.
        for (const int locks :
             {0, int(XCB_MOD_MASK_2), int(XCB_MOD_MASK_LOCK), int(XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK)}) {
            if (!codes)
                break;
            const auto cookie =
                xcb_grab_key_checked(m_connection, 0, root, uint16_t(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | locks),
                                     codes[0], XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            // Checking the request waits for the server's verdict. When grab() returns, the grabs
            // are therefore in force, and a client that asks later is the one refused.
            if (xcb_generic_error_t *error = xcb_request_check(m_connection, cookie)) {
                ok = false;
                free(error);
            }
        }
        free(codes);
        xcb_key_symbols_free(symbols);
        return ok;
    }

private:
    xcb_connection_t *m_connection;
};

// Counts the key presses the server delivers to this client for one key code, before the
// shortcut back end sees them (a filter installed later runs first).
struct PressCounter : QAbstractNativeEventFilter {
    xcb_keycode_t keycode = 0;
    int presses = 0;
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        auto *event = static_cast<xcb_generic_event_t *>(message);
        // The mask strips the top bit, which marks events sent by another client, and leaves the
        // event type. The detail field of a key press is the key code.
        if (type == "xcb_generic_event_t" && (event->response_type & 0x7f) == XCB_KEY_PRESS &&
            reinterpret_cast<xcb_key_press_event_t *>(event)->detail == keycode)
            ++presses;
        // Returning false lets the event travel on, so counting does not keep it from the shortcut
        // back end.
        return false;
    }
};

// A fixed wait, because the tests must also notice an action that should not have run, and there
// is no condition to poll for that.
void settle()
{
    // Key events travel server -> Qt's reader thread -> event loop -> queued action.
    QTest::qWait(300);
}

} // namespace

class TestHotKeysX11 : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void idsFollowRegistrationOrder();
    void pressesFireWhileAnotherClientHasTheFocus_data();
    void pressesFireWhileAnotherClientHasTheFocus();
    void aKeyHeldByAnotherClientFailsAlone();
    void aHeldKeyFiresOnce();
    void aNewKeyboardLayoutMovesTheGrabs();
};

void TestHotKeysX11::init()
{
    if (!qEnvironmentVariableIsSet("TOVRIN_TEST_X_DISPLAY"))
        QSKIP("needs the X server of scripts/test-env.sh");
}

void TestHotKeysX11::idsFollowRegistrationOrder()
{
    Registered r;
    // Ids start at 1 and follow the table. The other tests rely on this when they read refused()
    // and fired by number.
    QCOMPARE(r.ids, (QList<quint32>{1, 2, 3, 4, 5, 6, 7}));
    QVERIFY(r.x11->refused().isEmpty());
}

void TestHotKeysX11::pressesFireWhileAnotherClientHasTheFocus_data()
{
    QTest::addColumn<QString>("lock");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QList<quint32>>("fired");

    const QStringList all{"ctrl+alt+s", "ctrl+alt+Return", "ctrl+alt+space", "ctrl+alt+k",
                          "ctrl+alt+x", "ctrl+alt+Page_Up", "ctrl+alt+Page_Down"};
    const QList<quint32> each{1, 2, 3, 4, 5, 6, 7};
    QTest::newRow("each shortcut") << QString() << all << each;
    QTest::newRow("with NumLock on") << "Num_Lock" << all << each;
    QTest::newRow("with CapsLock on") << "Caps_Lock" << all << each;
    // The list repeats shortcuts on purpose: s, space, s, k, k must give 1, 3, 1, 4, 4, so no
    // press may be merged with its neighbour or overtake it.
    QTest::newRow("quick succession, in order")
        << QString() << QStringList{"ctrl+alt+s", "ctrl+alt+space", "ctrl+alt+s", "ctrl+alt+k", "ctrl+alt+k"}
        << QList<quint32>{1, 3, 1, 4, 4};
    // Neither fewer modifiers nor an additional Shift or Super may count as the shortcut, so the
    // expected list is empty.
    QTest::newRow("other modifiers are not the shortcut")
        << QString() << QStringList{"ctrl+s", "alt+s", "ctrl+alt+shift+s", "super+ctrl+alt+s", "s"} << QList<quint32>{};
}

void TestHotKeysX11::pressesFireWhileAnotherClientHasTheFocus()
{
    QFETCH(QString, lock);
    QFETCH(QStringList, keys);
    QFETCH(QList<quint32>, fired);

    Registered r;
    XTestSession::FocusHolder other;
    QVERIFY(other.isFocused());
    if (!lock.isEmpty())
        QVERIFY(xdotool({"key", lock}));
    // A lock key toggles, so pressing it again turns the lock off. The guard does so even when a
    // check below returns early, or the next rows would start with the lock on.
    const auto unlock = qScopeGuard([&] {
        if (!lock.isEmpty())
            xdotool({"key", lock});
    });
    QVERIFY(xdotool(QStringList{"key", "--delay", "60"} + keys));
    settle();
    QCOMPARE(r.fired, fired);
    QVERIFY(r.allOnMainThread);
    // The press went to us, not to the window in front.
    QVERIFY(other.isFocused());
}

void TestHotKeysX11::aKeyHeldByAnotherClientFailsAlone()
{
    OtherClient other;
    // This grab has to come before Registered, since the server gives a combination to the first
    // client that asks.
    QVERIFY(other.grab(XK_k));
    Registered r;
    QCOMPARE(r.x11->refused(), (QList<quint32>{4}));

    XTestSession::FocusHolder focus;
    QVERIFY(xdotool(
        {"key", "--delay", "60", "ctrl+alt+s", "ctrl+alt+k", "ctrl+alt+Return", "ctrl+alt+space", "ctrl+alt+x"}));
    settle();
    // K is the fourth shortcut, so 4 is absent while those pressed before and after it still run.
    QCOMPARE(r.fired, (QList<quint32>{1, 2, 3, 5}));
}

void TestHotKeysX11::aHeldKeyFiresOnce()
{
    Registered r;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(x11->connection());
    // The key code is looked up on the application's own connection, because the filter compares
    // it with codes from events on that connection.
    xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols, XK_s);
    PressCounter counter;
    counter.keycode = codes[0];
    free(codes);
    xcb_key_symbols_free(symbols);
    qGuiApp->installNativeEventFilter(&counter);

    XTestSession::FocusHolder focus;
    // A keydown without its keyup leaves the chord held, which makes the server repeat the key.
    QVERIFY(xdotool({"keydown", "ctrl+alt+s"}));
    QTest::qWait(1500); // well past the server's auto-repeat delay
    QVERIFY(xdotool({"keyup", "ctrl+alt+s"}));
    settle();
    qGuiApp->removeNativeEventFilter(&counter);

    // The server did repeat the key; the shortcut still ran once. Then a new press runs again.
    QVERIFY2(counter.presses > 1, qPrintable(QStringLiteral("presses seen: %1").arg(counter.presses)));
    QCOMPARE(r.fired, (QList<quint32>{1}));
    // The release must have ended the held state, so this press adds a second 1.
    QVERIFY(xdotool({"key", "ctrl+alt+s"}));
    settle();
    QCOMPARE(r.fired, (QList<quint32>{1, 1}));
}

void TestHotKeysX11::aNewKeyboardLayoutMovesTheGrabs()
{
    Registered r;
    XTestSession::FocusHolder focus;
    // The layout belongs to the whole server, not to this process, so it is put back on every way
    // out of the test.
    const auto restore = qScopeGuard([] { QProcess::execute("setxkbmap", {"us"}); });
    // Dvorak puts S, K and X on other keys ("o", "t" and "b" sit where they were).
    QCOMPARE(QProcess::execute("setxkbmap", {"us", "-variant", "dvorak"}), 0);
    // Gives the change time to reach the application and the back end time to move its grabs
    // before keys are pressed.
    QTest::qWait(500);

    QVERIFY(xdotool({"key", "--delay", "60", "ctrl+alt+s", "ctrl+alt+k", "ctrl+alt+x", "ctrl+alt+o", "ctrl+alt+t",
                     "ctrl+alt+b", "ctrl+alt+space"}));
    settle();
    // S, K and X run from their new places, and the three letters after them add nothing. Space
    // comes last and records 3, which shows that the presses before it had been dealt with.
    QCOMPARE(r.fired, (QList<quint32>{1, 4, 5, 3}));
    QVERIFY(r.x11->refused().isEmpty());
}

// QGuiApplication connects to the display in its constructor, so the test display has to be chosen
// first. That is why the test has its own main function.
int main(int argc, char **argv)
{
    XTestSession::useTestDisplay();
    QGuiApplication app(argc, argv);
    TestHotKeysX11 test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_hotkeys_x11.moc"
