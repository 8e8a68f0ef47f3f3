#pragma once

#include "companion/CompanionEvent.h"

#include <functional>
#include <vector>

// Carries companion events from the instance where they happen to every instance, this one
// included, which hands them to its hub through `Deliver`. One user's events are delivered in
// the order they were published, from one thread at a time; different users' events may come
// from several threads at once. publish() is thread-safe and never blocks on the transport: it
// returns false when the event was refused for want of room, which only happens to pieces.
class CompanionFeed {
public:
    using Deliver = std::function<void(const std::vector<CompanionEvent> &)>;

    virtual ~CompanionFeed() = default;
    virtual bool publish(CompanionEvent event) = 0;
};

// One instance (SQLite): events go straight to the hub, on the publishing thread.
class LocalFeed : public CompanionFeed {
public:
    explicit LocalFeed(Deliver deliver) : m_deliver(std::move(deliver)) {}
    bool publish(CompanionEvent event) override
    {
        m_deliver({std::move(event)});
        return true;
    }

private:
    Deliver m_deliver;
};
