#pragma once

#include "common/Result.h"

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <functional>
#include <optional>

// How a running capture is doing, after it started.
struct AudioSourceStatus {
    enum class State {
        Flowing,    // audio arrives
        Connecting, // the sound server went away; reconnecting by itself
        NoDevice,   // the server has no device to record; waiting for one
    };
    State state = State::Flowing;
    bool standIn = false; // the chosen device is missing, so the default device is recorded instead
    bool operator==(const AudioSourceStatus &) const = default;
};

// A live capture that hands out audio chunks on its own capture thread. The session engine owns
// one per source for its whole life and starts and stops it for every listening run. Once started
// it follows its device: the default as it changes, a sound server that restarts, a chosen device
// that goes and comes back.
class AudioSource {
public:
    virtual ~AudioSource() = default;

    // Set before start(): each start() takes copies for its run, so the capture thread never reads
    // a field the owner may be writing. Called on the capture thread, one chunk at a time, in order.
    std::function<void(const QByteArray &chunk)> onAudio;
    // Called (on any thread) when capture ends by itself for good: the server refused to record.
    // At most once per run; not called for stop(). Don't destroy the capture from it.
    std::function<void(std::optional<BackendError> error)> onStop;
    // Called on the capture thread when the status changes during a run; a run starts Flowing,
    // and a recovery is told as Flowing once audio arrives again.
    std::function<void(AudioSourceStatus status)> onStatus;

    // Resolves once audio flows, or with the reason it can't (a stop() meanwhile resolves it with an
    // error). Call from the main thread, and continue with a context object (`then(this, ...)`).
    virtual QFuture<Result<void>> start() = 0;
    // Returns at once; no onAudio call starts after it returns.
    virtual void stop() = 0;
    // The device to record by the sound server's name; empty for the default. Any time, main
    // thread; a running capture moves over at once.
    virtual void setChosenDevice(const QString &name) { Q_UNUSED(name); }
};
