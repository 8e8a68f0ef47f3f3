#include "desktop/x11/X11HotKeys.h"

#include "common/LogCategories.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace {

constexpr uint16_t shortcutModifiers = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1; // Ctrl+Alt
// The modifiers a press is matched on: the real ones, not the locks.
// XKB events carry their kind in the second byte. Qt selects both on its connection (a client
// that does gets no core MappingNotify for layout changes).
constexpr uint8_t newKeyboardNotify = 0;
constexpr uint8_t mapNotify = 1;
constexpr uint16_t matchedModifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

struct Grab {
    quint32 id;
    xcb_keysym_t keysym;
    xcb_keycode_t keycode; // XCB_NO_SYMBOL while the key is not held
    bool down = false;
    xcb_timestamp_t releasedAt = 0; // of the last release; a press with the same time is a repeat
};

// The modifier bit NumLock sits on (Mod2 almost everywhere, but the map says for sure).
uint16_t numLockMask(xcb_connection_t *c, xcb_key_symbols_t *symbols)
{
    uint16_t mask = XCB_MOD_MASK_2;
    xcb_keycode_t *numLock = xcb_key_symbols_get_keycode(symbols, XK_Num_Lock);
    xcb_get_modifier_mapping_reply_t *map = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    if (numLock && map) {
        const xcb_keycode_t *codes = xcb_get_modifier_mapping_keycodes(map);
        const int perModifier = map->keycodes_per_modifier;
        for (int modifier = 0; modifier < 8; ++modifier)
            for (int k = 0; k < perModifier; ++k)
                for (xcb_keycode_t *n = numLock; *n != XCB_NO_SYMBOL; ++n)
                    if (codes[modifier * perModifier + k] == *n)
                        mask = uint16_t(1u << modifier);
    }
    std::free(map);
    std::free(numLock);
    return mask;
}

} // namespace

struct X11HotKeys::Private : QAbstractNativeEventFilter {
    xcb_connection_t *connection = nullptr;
    xcb_window_t root = 0;
    xcb_key_symbols_t *symbols = nullptr;
    uint16_t numLock = XCB_MOD_MASK_2;
    std::vector<Grab> grabs;
    QList<quint32> refused;
    X11HotKeys *owner = nullptr;
    uint8_t xkbEventBase = 0; // 0: no XKB

    // Grabs `keysym`'s key in every lock combination; the key code, or XCB_NO_SYMBOL when the
    // key does not exist or another client holds it.
    xcb_keycode_t grab(xcb_keysym_t keysym)
    {
        xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols, keysym);
        const xcb_keycode_t keycode = codes ? codes[0] : XCB_NO_SYMBOL;
        std::free(codes);
        if (keycode == XCB_NO_SYMBOL)
            return XCB_NO_SYMBOL;
        // Checked requests: each grab's error (BadAccess when another client holds the key) comes
        // back to its own cookie instead of the event queue, so one taken key fails alone.
        std::vector<xcb_void_cookie_t> cookies;
        for (uint16_t modifiers : combinations())
            cookies.push_back(xcb_grab_key_checked(connection, 0, root, modifiers, keycode, XCB_GRAB_MODE_ASYNC,
                                                   XCB_GRAB_MODE_ASYNC));
        bool taken = false;
        for (const xcb_void_cookie_t cookie : cookies) {
            // BadAccess is the usual answer; any error leaves the key unusable all the same.
            if (xcb_generic_error_t *error = xcb_request_check(connection, cookie)) {
                taken = true;
                std::free(error);
            }
        }
        if (taken) {
            // Hold none of the combinations rather than some: the key belongs to the other client.
            ungrab(keycode);
            return XCB_NO_SYMBOL;
        }
        return keycode;
    }

    void ungrab(xcb_keycode_t keycode)
    {
        if (keycode == XCB_NO_SYMBOL)
            return;
        for (uint16_t modifiers : combinations())
            xcb_ungrab_key(connection, keycode, root, modifiers);
        xcb_flush(connection);
    }

    // A new keyboard layout moves keys to other key codes: grab the shortcuts where they are now.
    void keyboardChanged()
    {
        for (Grab &g : grabs)
            ungrab(g.keycode);
        xcb_key_symbols_free(symbols);
        symbols = xcb_key_symbols_alloc(connection);
        numLock = numLockMask(connection, symbols);
        refused.clear();
        for (Grab &g : grabs) {
            g.keycode = grab(g.keysym);
            g.down = false;
            g.releasedAt = 0;
            if (g.keycode == XCB_NO_SYMBOL)
                refused << g.id;
        }
    }

    std::array<uint16_t, 4> combinations() const
    {
        return {shortcutModifiers, uint16_t(shortcutModifiers | numLock),
                uint16_t(shortcutModifiers | XCB_MOD_MASK_LOCK),
                uint16_t(shortcutModifiers | numLock | XCB_MOD_MASK_LOCK)};
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        auto *event = static_cast<xcb_generic_event_t *>(message);
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_MAPPING_NOTIFY || (xkbEventBase != 0 && type == xkbEventBase &&
                                           (event->pad0 == newKeyboardNotify || event->pad0 == mapNotify))) {
            // Qt handles the change too; it must still see the event.
            keyboardChanged();
            return false;
        }
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
            return false;
        // Press and release events share one layout.
        auto *key = reinterpret_cast<xcb_key_press_event_t *>(event);
        if (key->event != root)
            return false;
        for (Grab &grab : grabs) {
            if (grab.keycode == XCB_NO_SYMBOL || grab.keycode != key->detail)
                continue;
            if (type == XCB_KEY_RELEASE) {
                grab.down = false;
                grab.releasedAt = key->time;
                return true;
            }
            if ((key->state & matchedModifiers) != shortcutModifiers)
                return false;
            const bool repeat = grab.down || (grab.releasedAt != 0 && grab.releasedAt == key->time);
            grab.down = true;
            if (!repeat && owner->onPressed)
                owner->onPressed(grab.id);
            return true;
        }
        return false;
    }
};

std::unique_ptr<X11HotKeys> X11HotKeys::create()
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return nullptr;
    auto d = std::make_unique<Private>();
    d->connection = x11->connection();
    // The default screen of DISPLAY; a multi-screen (":0.1") server is not handled specially.
    d->root = xcb_setup_roots_iterator(xcb_get_setup(d->connection)).data->root;
    d->symbols = xcb_key_symbols_alloc(d->connection);
    if (!d->symbols)
        return nullptr;
    d->numLock = numLockMask(d->connection, d->symbols);
    static const char xkbName[] = "XKEYBOARD";
    if (xcb_query_extension_reply_t *xkb = xcb_query_extension_reply(
            d->connection, xcb_query_extension(d->connection, sizeof xkbName - 1, xkbName), nullptr)) {
        d->xkbEventBase = xkb->present ? xkb->first_event : 0;
        std::free(xkb);
    }
    return std::unique_ptr<X11HotKeys>(new X11HotKeys(std::move(d)));
}

X11HotKeys::X11HotKeys(std::unique_ptr<Private> p) : d(std::move(p))
{
    d->owner = this;
    QCoreApplication::instance()->installNativeEventFilter(d.get());
}

X11HotKeys::~X11HotKeys()
{
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(d.get());
    for (const Grab &grab : d->grabs)
        d->ungrab(grab.keycode);
    xcb_key_symbols_free(d->symbols);
}

void X11HotKeys::add(const HotKeySpec &spec)
{
    const KeySym keysym = XStringToKeysym(spec.keysym.toLatin1().constData());
    Grab grab{spec.id, xcb_keysym_t(keysym), XCB_NO_SYMBOL};
    if (keysym != NoSymbol)
        grab.keycode = d->grab(grab.keysym);
    if (grab.keycode == XCB_NO_SYMBOL) {
        qCInfo(lcDesktop).noquote() << "Ctrl+Alt+" + spec.keysym << "could not be grabbed (another application holds it)";
        d->refused << spec.id;
    }
    d->grabs.push_back(grab);
}

QList<quint32> X11HotKeys::refused() const
{
    return d->refused;
}
