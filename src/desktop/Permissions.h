#pragma once

#include <functional>

// Access to the sound server stands in for the desktop's audio permissions: granted when the
// server accepts our connection, denied when it refuses (a sandbox without audio, no server).
namespace Permissions {

// Answers exactly once, on any thread; never blocks the caller.
void requestMicrophoneAccess(std::function<void(bool granted)> answer);

} // namespace Permissions
