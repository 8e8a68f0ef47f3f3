#pragma once

#include "companion/CompanionEvent.h"

#include <functional>
#include <vector>

// Carries companion events from the instance where they happen to every instance, this one
// included, which hands them to its hub through `Deliver`. Deliveries come in publishing order
// for one publisher, from one thread at a time. publish() is thread-safe.
class CompanionFeed {
public:
    using Deliver = std::function<void(const std::vector<CompanionEvent> &)>;

    virtual ~CompanionFeed() = default;
    virtual void publish(CompanionEvent event) = 0;
};

// One instance (SQLite): events go straight to the hub, on the publishing thread.
class LocalFeed : public CompanionFeed {
public:
    explicit LocalFeed(Deliver deliver) : m_deliver(std::move(deliver)) {}
    void publish(CompanionEvent event) override { m_deliver({std::move(event)}); }

private:
    Deliver m_deliver;
};
