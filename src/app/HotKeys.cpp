#include "app/HotKeys.h"

#include "desktop/HotKeyBackend.h"
#include "desktop/portal/PortalHotKeys.h"
#include "desktop/x11/X11HotKeys.h"

#include <QDBusConnection>
#include <QGuiApplication>

namespace {

// Does nothing: for platforms that have neither back end (offscreen, no bus on Wayland).
class NoHotKeys : public HotKeyBackend {
public:
    void add(const HotKeySpec &) override
    {
        if (!m_told && onUnavailable) {
            m_told = true;
            onUnavailable();
        }
    }

private:
    bool m_told = false;
};

bool waylandSession()
{
    return qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland") ||
           qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
}

} // namespace

HotKeys &HotKeys::shared()
{
    static HotKeys *instance = new HotKeys(makeBackend(), qGuiApp);
    return *instance;
}

std::unique_ptr<HotKeyBackend> HotKeys::makeBackend()
{
    if (waylandSession()) {
        if (QDBusConnection::sessionBus().isConnected())
            return std::make_unique<PortalHotKeys>(QDBusConnection::sessionBus());
        return std::make_unique<NoHotKeys>();
    }
    if (auto x11 = X11HotKeys::create())
        return x11;
    return std::make_unique<NoHotKeys>();
}

HotKeys::HotKeys(std::unique_ptr<HotKeyBackend> backend, QObject *parent)
    : QObject(parent), m_backend(std::move(backend))
{
    m_backend->onPressed = [this](quint32 id) {
        // Run after the platform's callback has returned, one at a time through the event loop.
        QMetaObject::invokeMethod(
            this, [this, id] { pressed(id); }, Qt::QueuedConnection);
    };
    m_backend->onUnavailable = [this] {
        if (onUnavailable)
            onUnavailable();
    };
}

HotKeys::~HotKeys() = default;

quint32 HotKeys::registerKey(const QString &name, const QString &keysym, const QString &description,
                             std::function<void()> action)
{
    const quint32 id = quint32(m_handlers.size()) + 1;
    m_handlers.insert(id, std::move(action));
    m_backend->add(HotKeySpec{id, name, keysym, description});
    return id;
}

void HotKeys::pressed(quint32 id)
{
    const auto it = m_handlers.constFind(id);
    if (it != m_handlers.constEnd() && *it)
        (*it)();
}
