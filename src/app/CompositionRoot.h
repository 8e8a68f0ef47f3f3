#pragma once

#include "session/SessionController.h"

// The one place where the production wiring is made: the real captures on the sound server, the
// speech streams on the configured service, the sound server's microphone access check, the shared
// client and settings. The engine below never builds any of it itself.
namespace CompositionRoot {

SessionController::Dependencies productionDependencies();

// Installs the process's shared engine with productionDependencies(); once, main thread only.
SessionController &installSharedSession();

} // namespace CompositionRoot
