#pragma once

#include <QString>

#include <functional>

// One system-wide shortcut as a back end sees it: Ctrl+Alt plus `keysym`.
struct HotKeySpec {
    quint32 id = 0;
    QString name;        // stable id the desktop may store ("toggle-listening")
    QString keysym;      // X11 keysym name ("s", "Return", "space")
    QString description; // what the desktop's shortcut settings show beside it
};

// What HotKeys needs of a desktop's global shortcut facility. Main thread only; the callbacks are
// set before the first add() and are called on the main thread.
class HotKeyBackend {
public:
    virtual ~HotKeyBackend() = default;

    // Asks the desktop for the shortcut. A shortcut the desktop refuses stays silent; the others
    // are not affected.
    virtual void add(const HotKeySpec &spec) = 0;

    // One call per press of a shortcut (a held key is one press).
    std::function<void(quint32 id)> onPressed;
    // At most once: the desktop offers no system-wide shortcuts, or refused ours.
    std::function<void()> onUnavailable;
};
