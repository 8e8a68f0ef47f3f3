#pragma once

#include <functional>

// Access to the sound server stands in for the desktop's audio permissions: granted when the
// server accepts our connection, denied when it refuses (a sandbox without audio, no server).
namespace Permissions {

// Answers exactly once, on any thread; never blocks the caller.
void requestMicrophoneAccess(std::function<void(bool granted)> answer);

// Read fresh at each call; cheap enough to poll once a second from the main thread.
bool micGranted();
bool micDenied();
bool screenGranted();
// Calls `completion` once, on the main thread, with whether access was granted.
void requestMic(std::function<void(bool granted)> completion);
// The sound server has no prompt: the outcome shows in screenGranted().
void requestScreen();
// Start the desktop's sound settings (the first found of GNOME's, Plasma's, pavucontrol).
void openScreenSettings();
void openMicSettings();
// Starts a copy of this executable a second from now, then quits the application.
void relaunch();

} // namespace Permissions
