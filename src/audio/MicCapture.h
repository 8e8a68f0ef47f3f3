#pragma once

#include "audio/PulseAudioSource.h"

// The microphone: the default input device, or the one chosen. Fails with "No microphone found."
// when the sound server has no input device.
class MicCapture : public PulseAudioSource {
public:
    explicit MicCapture(std::shared_ptr<SoundServer> server)
        : PulseAudioSource(std::move(server), DeviceChoice::Purpose::Microphone)
    {
    }
};
