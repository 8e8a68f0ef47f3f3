#pragma once

#include "common/Result.h"

#include <QByteArray>
#include <QFuture>

#include <functional>
#include <optional>

// A live capture that hands out audio chunks on its own capture thread. The session engine owns
// one per source for its whole life and starts and stops it for every listening run.
class AudioSource {
public:
    virtual ~AudioSource() = default;

    // Set before start(): each start() takes copies for its run, so the capture thread never reads
    // a field the owner may be writing. Called on the capture thread, one chunk at a time, in order.
    std::function<void(const QByteArray &chunk)> onAudio;
    // Called (on any thread) when capture ends by itself: the sound server went away, the source
    // vanished. At most once per run; not called for stop(). Don't destroy the capture from it.
    std::function<void(std::optional<BackendError> error)> onStop;

    // Resolves once audio flows, or with the reason it can't (a stop() meanwhile resolves it with an
    // error). Call from the main thread, and continue with a context object (`then(this, ...)`).
    virtual QFuture<Result<void>> start() = 0;
    // Returns at once; no onAudio call starts after it returns.
    virtual void stop() = 0;
};
