#pragma once

#include "audio/PulseAudioSource.h"

// The default PulseAudio source (the microphone). Fails with "No microphone found." when the
// sound server has no input source.
class MicCapture : public PulseAudioSource {
public:
    MicCapture() : PulseAudioSource(PulseCapture::Target::DefaultSource, "tovrin-mic") {}
};
