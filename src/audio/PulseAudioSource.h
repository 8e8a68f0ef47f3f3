#pragma once

#include "audio/AudioSource.h"
#include "audio/PulseCapture.h"

// An AudioSource over one PulseCapture; the two capture sources differ only in their target.
class PulseAudioSource : public AudioSource {
public:
    QFuture<Result<void>> start() override { return m_capture.start(onAudio, onStop); }
    void stop() override { m_capture.stop(); }

protected:
    PulseAudioSource(PulseCapture::Target target, const char *threadName) : m_capture(target, threadName) {}

private:
    PulseCapture m_capture;
};
