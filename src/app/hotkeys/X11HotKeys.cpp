#include "app/hotkeys/X11HotKeys.h"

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
constexpr uint16_t matchedModifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

struct Grab {
    quint32 id;
    xcb_keycode_t keycode;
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
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
            return false;
        // Press and release events share one layout.
        auto *key = reinterpret_cast<xcb_key_press_event_t *>(event);
        if (key->event != root)
            return false;
        for (Grab &grab : grabs) {
            if (grab.keycode != key->detail)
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
        for (uint16_t modifiers : d->combinations())
            xcb_ungrab_key(d->connection, grab.keycode, d->root, modifiers);
    xcb_flush(d->connection);
    xcb_key_symbols_free(d->symbols);
}

void X11HotKeys::add(const HotKeySpec &spec)
{
    const KeySym keysym = XStringToKeysym(spec.keysym.toLatin1().constData());
    xcb_keycode_t *codes = keysym == NoSymbol ? nullptr : xcb_key_symbols_get_keycode(d->symbols, xcb_keysym_t(keysym));
    const xcb_keycode_t keycode = codes ? codes[0] : XCB_NO_SYMBOL;
    std::free(codes);
    if (keycode == XCB_NO_SYMBOL) {
        d->refused << spec.id;
        return;
    }

    // Checked requests: each grab's error (BadAccess when another client holds the key) comes
    // back to its own cookie instead of the event queue, so one taken key fails alone.
    std::vector<xcb_void_cookie_t> cookies;
    for (uint16_t modifiers : d->combinations())
        cookies.push_back(xcb_grab_key_checked(d->connection, 0, d->root, modifiers, keycode, XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC));
    bool taken = false;
    for (const xcb_void_cookie_t cookie : cookies) {
        // BadAccess is the usual answer; any error leaves the key unusable all the same.
        if (xcb_generic_error_t *error = xcb_request_check(d->connection, cookie)) {
            taken = true;
            std::free(error);
        }
    }
    if (taken) {
        // Hold none of the combinations rather than some: the key belongs to the other client.
        for (uint16_t modifiers : d->combinations())
            xcb_ungrab_key(d->connection, keycode, d->root, modifiers);
        xcb_flush(d->connection);
        d->refused << spec.id;
        return;
    }
    d->grabs.push_back(Grab{spec.id, keycode});
}

QList<quint32> X11HotKeys::refused() const
{
    return d->refused;
}
