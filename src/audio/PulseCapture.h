#pragma once

#include "common/Result.h"

#include <QByteArray>
#include <QFuture>

#include <functional>
#include <memory>
#include <optional>

// One record stream from the sound server, run on a PulseAudio main loop (PulseThreadLoop) that belongs to
// this object: the loop's thread is the capture thread, serial, and the only one that touches the
// converter. Both capture sources are built on it; they differ only in which source they pick.
class PulseCapture {
public:
    enum class Target {
        DefaultSource,      // the microphone; a sink monitor standing in as default source doesn't count
        DefaultSinkMonitor, // everything the default output plays
    };

    PulseCapture(Target target, const char *threadName);
    ~PulseCapture(); // call off the capture thread (not from onAudio or onStop)
    PulseCapture(const PulseCapture &) = delete;
    PulseCapture &operator=(const PulseCapture &) = delete;

    // The callbacks are kept for this run only; both are called on the capture thread. onStop fires
    // at most once per run, for an end that stop() did not cause. Resolves once the record stream is
    // ready, or with why it can't be (stop() during the start resolves it with an error too).
    QFuture<Result<void>> start(std::function<void(const QByteArray &)> onAudio,
                                std::function<void(std::optional<BackendError>)> onStop);
    // Drops the connection without waiting for the server. When it returns no callback is running
    // or will start. Safe to call at any time, also from the callbacks.
    void stop();

    // Connects to the sound server and disconnects again: true when it accepted us. Blocks for at
    // most `timeoutMs`, so call it off the main thread.
    static bool serverAcceptsConnection(int timeoutMs);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
