#pragma once

#include <memory>

// A connection to the sound server kept open for the access queries, so they are answered from
// memory without waiting on the server. It follows the server's default source and default sink
// (whose monitor carries the computer's audio) as they change, notices a server that goes away,
// and tries again after a while. Any thread; the first use starts connecting.
class SoundServerWatch {
public:
    struct State {
        bool answered = false;   // the server accepted or refused us at least once
        bool connected = false;  // the server accepts our connection now
        bool hasSource = false;  // it has a default source (a microphone)
        bool hasMonitor = false; // it has a default sink whose monitor can be recorded
    };

    static SoundServerWatch &shared();

    SoundServerWatch();
    ~SoundServerWatch();
    SoundServerWatch(const SoundServerWatch &) = delete;
    SoundServerWatch &operator=(const SoundServerWatch &) = delete;

    // Never blocks on the server. While disconnected, starts a new attempt at most every
    // couple of seconds.
    State state();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
