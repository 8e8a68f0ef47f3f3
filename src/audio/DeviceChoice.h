#pragma once

#include "audio/SoundServerState.h"

#include <QString>

#include <optional>

// Which of the sound server's sources a capture records, from the server's state and the user's
// setting. The one place this rule lives: the captures and the access queries both ask it.
namespace DeviceChoice {

enum class Purpose {
    Microphone,    // an input device; an output's monitor never stands in for one
    ComputerAudio, // the monitor of an output device: everything it plays
};

struct Choice {
    QString source;        // the source to record
    bool standIn = false;  // the chosen device is missing, so the default stands in for it
    bool operator==(const Choice &) const = default;
};

// `chosen` names a sink (computer audio) or a source (microphone); empty means the default,
// which follows the server's default as it changes. A chosen device that is missing gives way to
// the default. Nothing when there is nothing usable to record.
std::optional<Choice> choose(const SoundServerState &state, Purpose purpose, const QString &chosen);

} // namespace DeviceChoice
