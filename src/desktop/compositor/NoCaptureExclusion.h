#pragma once

#include "desktop/compositor/CaptureExclusion.h"

// A desktop with no way to keep a window out of screen sharing: GNOME, sway and other wlroots
// desktops, every X11 session.
class NoCaptureExclusion final : public CaptureExclusion {
    Q_OBJECT

public:
    explicit NoCaptureExclusion(QObject *parent = nullptr) : CaptureExclusion(State::NotPossible, parent) {}

    Desktop desktop() const override { return Desktop::Unsupported; }
};
