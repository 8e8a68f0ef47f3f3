#pragma once

#include "backend/Result.h"

#include <QByteArray>
#include <QFuture>

#include <functional>
#include <optional>

// A live capture that hands out audio chunks on its own capture thread. The session engine owns
// one per source for its whole life and starts and stops it for every listening run.
class AudioSource {
public:
    virtual ~AudioSource() = default;

    // Set before start(). Called on the capture thread, one chunk at a time, in order.
    std::function<void(const QByteArray &chunk)> onAudio;
    // Called (on any thread) when capture ends by itself: the sound server went away, the source
    // vanished. Not called for stop().
    std::function<void(std::optional<BackendError> error)> onStop;

    // Resolves once audio flows, or with the reason it can't. Call from the main thread.
    virtual QFuture<Result<void>> start() = 0;
    // Returns at once; no onAudio call starts after it returns.
    virtual void stop() = 0;
};
