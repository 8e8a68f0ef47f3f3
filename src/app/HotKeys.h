#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class HotKeyBackend;

// System-wide Ctrl+Alt shortcuts whose actions run on the main thread, one at a time, after the
// desktop's callback has returned. Ids are given in registration order from 1. The back end is
// chosen at run time: X11 key grabs on an X11 session, the desktop portal's GlobalShortcuts on a
// Wayland session (grabs under XWayland only fire while an X11 window has the focus).
// Main thread only; shared() lives for the whole process and is never unregistered.
class HotKeys : public QObject {
    Q_OBJECT

public:
    // Created on first use, after the QGuiApplication, with the back end for the running session.
    static HotKeys &shared();
    static std::unique_ptr<HotKeyBackend> makeBackend();

    explicit HotKeys(std::unique_ptr<HotKeyBackend> backend, QObject *parent = nullptr);
    ~HotKeys() override;

    // `register` itself is a C++ keyword. Returns the shortcut's id; a shortcut the desktop
    // refuses keeps its id and action but never fires.
    quint32 registerKey(const QString &name, const QString &keysym, const QString &description,
                        std::function<void()> action);

    // At most once, on the main thread: the desktop offers no system-wide shortcuts (or refused
    // them). Set before the first registerKey().
    std::function<void()> onUnavailable;

    HotKeyBackend &backend() const { return *m_backend; }

private:
    void pressed(quint32 id);

    QHash<quint32, std::function<void()>> m_handlers;
    std::unique_ptr<HotKeyBackend> m_backend;
};
