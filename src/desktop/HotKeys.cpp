#include "desktop/HotKeys.h"

#include "desktop/HotKeyBackend.h"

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
