#pragma once

#include "companion/CompanionFeed.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// Several instances on one PostgreSQL: every instance LISTENs on one channel and NOTIFYs what
// happens on it, so a phone connected anywhere gets the answer written anywhere. Per instance:
// - a sender thread with a connection of its own takes what was published since its last
//   statement and NOTIFYs it in one prepared statement: one commit, one wake-up of each listener, for
//   all of it. Its queue holds at most maxQueuedBytes; a piece over that is refused (the hub
//   then cuts that answer for the phone); questions, ends and revokes are always taken.
// - a listener thread with a connection that only LISTENs, so notifications leave the database
//   the moment they are committed, never after this instance's own statements. It hands each
//   payload, by the user lane in its header, to one of `lanes` delivery threads, which join,
//   decode and deliver them to the hub side by side. A lane holds at most maxLaneBytes; when
//   one is full the listener stops reading and the database holds the rest, so nothing is
//   dropped in this process.
// Users are spread over the lanes by id, so one user's events stay in one lane, in order, and an
// instance's own events come back to it the same way: every instance sees one order. A
// connection the database dropped is replaced at once (the sender's statement that found it is
// tried once more on the new one), then every second while the database is away; events
// meanwhile are lost (a phone then sees the next answer). A sender's lanes are its own: a receiver goes by the lane in the
// header (lane 0 when there is none, as from a sender without lanes), so one user's events from
// one sender always meet in one lane.
class PostgresFeed : public CompanionFeed {
public:
    static constexpr const char *channel = "tovrin_companion";
    static constexpr int lanes = 4;
    static constexpr int connections = 2; // database connections the feed holds
    static constexpr size_t maxQueuedBytes = 8 << 20;
    static constexpr size_t maxLaneBytes = 8 << 20;

    // Connects and LISTENs before returning; throws StoreError when it can't.
    PostgresFeed(const std::string &url, const std::string &origin, Deliver deliver);
    ~PostgresFeed() override;

    bool publish(CompanionEvent event) override;

    static int laneOf(int64_t user);

private:
    class Connection;
    class Sender;
    class Lane;
    class Listener;
    std::vector<std::unique_ptr<Lane>> m_lanes;
    std::unique_ptr<Listener> m_listener;
    std::unique_ptr<Sender> m_sender;
};
