#pragma once

#include "audio/AudioSource.h"
#include "audio/PulseCapture.h"

// An AudioSource over one PulseCapture; the two capture sources differ only in their purpose.
class PulseAudioSource : public AudioSource {
public:
    QFuture<Result<void>> start() override { return m_capture.start(onAudio, onStop, onStatus); }
    void stop() override { m_capture.stop(); }
    void setChosenDevice(const QString &name) override { m_capture.setChosenDevice(name); }

protected:
    PulseAudioSource(std::shared_ptr<SoundServer> server, DeviceChoice::Purpose purpose)
        : m_capture(std::move(server), purpose)
    {
    }

private:
    PulseCapture m_capture;
};
