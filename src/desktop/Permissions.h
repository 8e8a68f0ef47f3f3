#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class SoundServer;

// Access to the sound server stands in for the desktop's audio permissions: granted when the
// server accepts our connection and has the source, denied when it refuses (a sandbox without
// audio, no server). The queries are answered from the shared sound-server connection (SoundServer), so
// they are cheap enough to poll every second from the main thread; before the server's first
// answer both are false, which lasts only as long as connecting does. Main thread unless noted.
namespace Permissions {

bool micGranted();
bool micDenied();
// Whether the computer's audio (the default sink's monitor) can be recorded. Shows no prompt.
bool screenGranted();

// Calls `completion` once, on the main thread, with whether the microphone can be recorded.
void requestMic(std::function<void(bool granted)> completion);
// The desktop has no prompt for it: the answer shows in the next screenGranted().
void requestScreen();

// Start the desktop's sound settings: the first found of gnome-control-center (sound page),
// systemsettings (the PulseAudio module), pavucontrol. Nothing found is ignored.
void openScreenSettings();
void openMicSettings();
// The program and arguments openMicSettings() would start, from the executables on PATH; an
// empty program when none exists.
QStringList soundSettingsCommand();

// Starts a detached /bin/sh that starts `executable` again a second later, then quits the
// application through its normal path (about-to-quit). A child that cannot start is ignored.
void relaunch();
// The child part alone: the path reaches the script only as a positional parameter, so no
// character in it (spaces, quotes, `$`) is read by the shell. True when the child started.
bool startRelaunch(const QString &executable);

// Answers exactly once, on any thread; never blocks the caller. The engine's own request, asked of
// the shared connection, or of `server`.
void requestMicrophoneAccess(std::function<void(bool granted)> answer);
void requestMicrophoneAccess(std::shared_ptr<SoundServer> server, std::function<void(bool granted)> answer);

} // namespace Permissions
