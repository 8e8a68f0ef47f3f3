#pragma once

#include "desktop/compositor/CaptureExclusion.h"
#include "session/SessionController.h"

#include <memory>

class HotKeyBackend;
class HotKeys;

// The one place where the production wiring is made: the real captures on the sound server, the
// speech streams on the configured service, the sound server's microphone access check, the shared
// client and settings, and the platform back ends for the running session. The layers below never
// choose a back end themselves.
namespace CompositionRoot {

SessionController::Dependencies productionDependencies();

// Installs the process's shared engine with productionDependencies(); once, main thread only.
SessionController &installSharedSession();

// X11 key grabs on an X11 session, the desktop portal's GlobalShortcuts on a Wayland session
// (grabs under XWayland only fire while an X11 window has the focus), else none.
std::unique_ptr<HotKeyBackend> hotKeyBackend();
enum class HotKeyRoute { X11, Portal, None };
// Which of them hotKeyBackend() takes for this session (X11 still needs a display to grab on).
HotKeyRoute hotKeyRoute();
// Made on first use, after the QGuiApplication, on hotKeyBackend(); lives for the whole process.
HotKeys &sharedHotKeys();

// The capture-exclusion back end for the desktop `dependencies.environment` describes.
std::unique_ptr<CaptureExclusion> captureExclusion(CaptureExclusion::Dependencies dependencies = {});

} // namespace CompositionRoot
