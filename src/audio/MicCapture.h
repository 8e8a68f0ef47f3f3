#pragma once

#include "audio/AudioSource.h"

#include <memory>

// The default PulseAudio source (the microphone). Fails with "No microphone found." when the
// sound server has no input source.
class MicCapture : public AudioSource {
public:
    MicCapture();
    ~MicCapture() override;

    QFuture<Result<void>> start() override;
    void stop() override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
