#pragma once

#include "desktop/HotKeyBackend.h"

// A session with no system-wide shortcut facility we can use (offscreen, Wayland without a session
// bus): every shortcut is refused, and the refusal is told once.
class NoHotKeys final : public HotKeyBackend {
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
