#pragma once

#include "audio/SoundServerState.h"
#include "common/BackendError.h"

#include <chrono>
#include <functional>
#include <memory>

struct pa_context;
struct pa_stream;
class PulseThreadLoop;

// The application's one connection to the sound server, with Tovrin's client properties, on a
// PulseAudio loop thread of its own. It keeps a snapshot of the server's devices and defaults
// current from the server's events, and when the server goes away it connects again by itself,
// waiting retryDelay() between attempts. The captures record on its connection and thread; the
// access queries read its snapshot.
//
// Threads: state() and connectNow() from any thread but the loop's. Everything marked "loop" runs
// on the loop thread or with the loop locked (loop().lock()), never both from outside.
class SoundServer {
public:
    // The process's connection, made on first use and never released.
    static const std::shared_ptr<SoundServer> &shared();

    SoundServer(); // starts connecting at once
    ~SoundServer();
    SoundServer(const SoundServer &) = delete;
    SoundServer &operator=(const SoundServer &) = delete;

    // Never blocks on the server.
    SoundServerState state() const;
    // While disconnected, try at once instead of waiting out the current delay.
    void connectNow();

    // How long to wait before attempt `failures` + 1 after `failures` failed ones in a row:
    // 0.5, 1, 2 and 4 s, then every 5 s.
    static std::chrono::milliseconds retryDelay(int failures);

    // The loop, its connection (null while disconnected) and its current snapshot. Loop.
    PulseThreadLoop &loop();
    pa_context *context() const;
    const SoundServerState &currentState() const;
    // The last reason the server refused or dropped us. Loop.
    BackendError connectionError() const;
    void connectNowLocked();

    // Called on the loop thread after every change of the snapshot, connection lost included.
    // The id removes it again. Loop.
    int addListener(std::function<void(const SoundServerState &)> listener);
    void removeListener(int id);

    // A stream the owner is done with: freed on the next loop iteration, so it can be handed
    // over from within the stream's own callbacks. Loop.
    void retire(pa_stream *stream);
    // Frees what was retired at once; from outside the loop thread, with the loop locked.
    void bury();

    // While any capture records, the loop wakes at most once per `pace`. Loop.
    void holdPace();
    void releasePace();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
