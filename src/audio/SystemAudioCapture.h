#pragma once

#include "audio/PulseAudioSource.h"

// Everything the computer plays: the monitor of the default output device, or of the one chosen.
// Fails with "No audio output found to capture audio from." when there is no monitor. The monitor
// carries our own process's streams too; Tovrin plays no sound, so there is nothing of ours to
// filter out.
class SystemAudioCapture : public PulseAudioSource {
public:
    explicit SystemAudioCapture(std::shared_ptr<SoundServer> server)
        : PulseAudioSource(std::move(server), DeviceChoice::Purpose::ComputerAudio)
    {
    }
};
