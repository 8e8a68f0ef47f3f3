#pragma once

#include "companion/CompanionFeed.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Several instances on one PostgreSQL: every instance LISTENs on one channel and NOTIFYs what
// happens on it, so a phone connected anywhere gets the answer written anywhere. One thread
// with one connection of its own sends and receives; a publisher's events go out in batches,
// in order, through that one connection, and come back to this instance's hub too. When the
// database goes away it reconnects every second; events meanwhile are lost (a phone then sees
// the next answer).
class PostgresFeed : public CompanionFeed {
public:
    static constexpr const char *channel = "tovrin_companion";

    // Connects and LISTENs before returning; throws StoreError when it can't.
    PostgresFeed(std::string url, std::string origin, Deliver deliver);
    ~PostgresFeed() override;

    void publish(CompanionEvent event) override;

private:
    class Connection;
    void run();

    const std::string m_url;
    const std::string m_origin;
    Deliver m_deliver;
    std::unique_ptr<Connection> m_connection;
    std::mutex m_mutex;
    std::deque<CompanionEvent> m_queue;
    bool m_stopping = false;
    int m_wake = -1; // eventfd: the queue has news or we stop
    std::thread m_thread;
};
