#include "desktop/x11/X11OverlayStacking.h"

#include "desktop/x11/X11Window.h"

#include <QGuiApplication>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

xcb_connection_t *connection()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_window_t rootWindow(xcb_connection_t *c)
{
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, false, uint16_t(qstrlen(name)), name), nullptr));
    return reply ? reply->atom : XCB_ATOM_NONE;
}

QList<uint32_t> values32(xcb_connection_t *c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
{
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, false, window, name, type, 0, 1024), nullptr));
    if (!reply || reply->type != type || reply->format != 32)
        return {};
    const auto *values = static_cast<const uint32_t *>(xcb_get_property_value(reply.get()));
    return QList<uint32_t>(values, values + xcb_get_property_value_length(reply.get()) / 4);
}

QWindow *ownWindow(WId id)
{
    for (QWindow *w : QGuiApplication::allWindows())
        if (w->handle() && w->winId() == id)
            return w;
    return nullptr;
}

} // namespace

X11OverlayStacking::X11OverlayStacking(QWindow &window, QObject *parent) : QObject(parent), m_window(&window)
{
    xcb_connection_t *c = connection();
    if (!c)
        return;
    m_active = true;
    // Property changes on the root window, added to what Qt itself selects there.
    const xcb_window_t root = rootWindow(c);
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, root), nullptr));
    const uint32_t mask = (attributes ? attributes->your_event_mask : 0) | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    qGuiApp->installNativeEventFilter(this);
    QTimer::singleShot(0, this, [this] { update(); });
}

X11OverlayStacking::~X11OverlayStacking()
{
    if (m_active)
        qGuiApp->removeNativeEventFilter(this);
}

bool X11OverlayStacking::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
        return false;
    const auto *notify = static_cast<const xcb_property_notify_event_t *>(message);
    xcb_connection_t *c = connection();
    if (!c || notify->window != rootWindow(c))
        return false;
    static const xcb_atom_t active = atom(c, "_NET_ACTIVE_WINDOW");
    static const xcb_atom_t stacking = atom(c, "_NET_CLIENT_LIST_STACKING");
    if (notify->atom == active || notify->atom == stacking)
        update();
    return false; // Qt sees every event too
}

void X11OverlayStacking::windowShown()
{
    update(true);
}

void X11OverlayStacking::update(bool rewrite)
{
    xcb_connection_t *c = connection();
    if (!c || !m_window || !m_window->handle())
        return;
    const QList<uint32_t> active = values32(c, rootWindow(c), atom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    const WId current = active.value(0, 0);
    QWindow *own = current ? ownWindow(current) : nullptr;
    QWindow *above = own && own->property(keepAboveProperty).toBool() ? own : nullptr;
    if (above != m_raised) {
        if (m_raised)
            X11Window::setKeepAbove(*m_raised, false);
        m_raised = above;
        if (above)
            X11Window::setKeepAbove(*above, true);
    }
    WId parent = m_parent;
    if (!own) {
        const QList<uint32_t> state =
            current ? values32(c, xcb_window_t(current), atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM) : QList<uint32_t>();
        parent = state.contains(atom(c, "_NET_WM_STATE_FULLSCREEN")) ? current : 0;
    }
    if (parent == m_parent && !rewrite)
        return;
    const bool changed = parent != m_parent;
    m_parent = parent;
    const auto id = xcb_window_t(m_window->winId());
    if (parent) {
        const auto value = uint32_t(parent);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &value);
    } else if (!rewrite) {
        // Back to what Qt gives a tool window: transient for the application's client leader.
        const QList<uint32_t> leader = values32(c, id, atom(c, "WM_CLIENT_LEADER"), XCB_ATOM_WINDOW);
        if (leader.isEmpty())
            xcb_delete_property(c, id, XCB_ATOM_WM_TRANSIENT_FOR);
        else
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1,
                                leader.constData());
    }
    xcb_flush(c);
    if (changed)
        Q_EMIT parentChanged();
}
