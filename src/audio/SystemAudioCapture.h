#pragma once

#include "audio/AudioSource.h"

#include <memory>

// The monitor of the default PulseAudio sink: everything the computer plays, except our own
// streams. Fails with "No audio output found to capture audio from." when there is no monitor.
class SystemAudioCapture : public AudioSource {
public:
    SystemAudioCapture();
    ~SystemAudioCapture() override;

    QFuture<Result<void>> start() override;
    void stop() override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
