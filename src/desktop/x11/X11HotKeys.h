#pragma once

#include "desktop/HotKeyBackend.h"

#include <QList>

#include <memory>

// Global shortcuts on an X11 server: passive key grabs on the root window, one per lock-key
// combination (plain, NumLock, CapsLock, both), so the shortcut works whatever lock is on. A key
// another client already holds fails alone. A held key fires once: repeats are recognised both
// with detectable auto-repeat (press, press, ...) and without it (release and press with one
// time stamp). A new keyboard layout moves the grabs to the keys' new codes. Main thread only;
// the grabs end with the object.
class X11HotKeys : public HotKeyBackend {
public:
    // On the application's own X connection; null when the application does not run on xcb.
    static std::unique_ptr<X11HotKeys> create();
    ~X11HotKeys() override;

    void add(const HotKeySpec &spec) override;

    // Ids whose grab the server refused (another client holds the key), in order.
    QList<quint32> refused() const;

private:
    struct Private;
    explicit X11HotKeys(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d;
};
