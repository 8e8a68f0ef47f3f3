#pragma once

#include "companion/CompanionEvent.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

// What waits for one phone's stream between the hub, which offers events from the thread that
// delivers them, and the stream's loop, which takes them. Bounded: past `capacity` events the
// inbox drops what it holds and every later offer, and says it overflowed, until the stream
// catches up from the hub's copy of the latest answer (CompanionHub::catchUp), just as a page
// reconnecting with its Last-Event-ID would. A revoke is never dropped: it is a flag, not an
// entry. Thread-safe.
class CompanionInbox {
public:
    static constexpr size_t defaultCapacity = 512;

    explicit CompanionInbox(size_t capacity = defaultCapacity) : m_capacity(capacity) {}

    // Adds `event`; true when the taker must be woken (the first offer since it last took), so
    // a burst costs one wake-up.
    bool offer(std::shared_ptr<const CompanionEvent> event);

    struct Taken {
        std::vector<std::shared_ptr<const CompanionEvent>> events; // in the order offered
        bool overflowed = false;                                   // events were dropped: catch up from the hub
        bool recheck = false;                                      // a revoke came: check the session again
    };
    // Everything waiting, and the flags; the inbox is empty after, but stays overflowed until
    // clear() is called.
    Taken take();
    // Empties the inbox and ends its overflow; the hub calls it when a stream caught up.
    void clear();

private:
    const size_t m_capacity;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<const CompanionEvent>> m_events;
    bool m_overflowed = false;
    bool m_recheck = false;
    bool m_waiting = false; // offered since the last take
};
