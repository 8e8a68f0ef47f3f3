#pragma once

#include <chrono>
#include <memory>

struct pa_mainloop_api;

// A PulseAudio main loop on a thread of its own, used like pa_threaded_mainloop (lock() and
// unlock() around every libpulse call from another thread; callbacks run on the loop's thread
// with the lock held), that can also pace its wake-ups: with a pace set, after waking for I/O the
// thread lets that much time pass before it looks at its sockets again. A sound server hands
// record data over in pieces of a few milliseconds whatever the stream asked for; paced, the
// thread wakes once per pace for all of them instead of once per piece.
class PulseThreadLoop {
public:
    explicit PulseThreadLoop(const char *threadName);
    ~PulseThreadLoop(); // stops the thread; call it off the loop's thread
    PulseThreadLoop(const PulseThreadLoop &) = delete;
    PulseThreadLoop &operator=(const PulseThreadLoop &) = delete;

    // Starts the thread; false when the loop could not be made.
    bool start();
    // Ends the thread (joins it); libpulse objects of the loop may be freed afterwards, before
    // the loop itself goes. Not from the loop's thread.
    void stop();
    pa_mainloop_api *api();

    void lock();   // not from the loop's thread
    void unlock(); // not from the loop's thread
    bool inThread() const;

    // Zero: wake for every event at once (the default). With the lock held or on the loop's thread.
    void setPace(std::chrono::milliseconds pace);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
