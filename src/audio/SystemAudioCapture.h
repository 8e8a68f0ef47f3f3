#pragma once

#include "audio/PulseAudioSource.h"

// The monitor of the default PulseAudio sink: everything the computer plays. Fails with "No audio
// output found to capture audio from." when there is no monitor. The monitor carries our own
// process's streams too; Tovrin plays no sound, so there is nothing of ours to filter out.
class SystemAudioCapture : public PulseAudioSource {
public:
    SystemAudioCapture() : PulseAudioSource(PulseCapture::Target::DefaultSinkMonitor, "tovrin-sysaudio") {}
};
