#pragma once

#include "audio/AudioSource.h"
#include "audio/DeviceChoice.h"
#include "common/Result.h"

#include <QByteArray>
#include <QFuture>

#include <functional>
#include <memory>
#include <optional>

class SoundServer;

// One record stream on the shared sound-server connection, run on that connection's loop thread
// (the capture thread, serial, the only one that touches the converter). It records the source
// DeviceChoice picks, and moves to another stream whenever the server's state changes that pick:
// a new default, a chosen device gone or back, a server that went away and returned.
class PulseCapture {
public:
    PulseCapture(std::shared_ptr<SoundServer> server, DeviceChoice::Purpose purpose);
    ~PulseCapture(); // call off the capture thread (not from the callbacks)
    PulseCapture(const PulseCapture &) = delete;
    PulseCapture &operator=(const PulseCapture &) = delete;

    // The callbacks are kept for this run only; all are called on the capture thread. onStop
    // fires at most once per run, for an end that stop() did not cause. Resolves once the record
    // stream is ready, or with why it can't be (stop() during the start resolves it with an error).
    QFuture<Result<void>> start(std::function<void(const QByteArray &)> onAudio,
                                std::function<void(std::optional<BackendError>)> onStop,
                                std::function<void(AudioSourceStatus)> onStatus);
    // Drops the stream without waiting for the server. When it returns no callback is running
    // or will start. Safe to call at any time, also from the callbacks.
    void stop();
    // Empty for the default device. Not from the callbacks.
    void setChosenDevice(const QString &name);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
