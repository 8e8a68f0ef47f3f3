#pragma once

#include "AnswerObserver.h"
#include "companion/CompanionEvent.h"
#include "companion/CompanionFeed.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// This instance's side of the companion: publishes the answers it relays (as the relay's
// observer) to the feed, and hands what the feed delivers to the event streams of each user.
// It keeps each user's latest answer while it is being written, while the user has a stream, and
// for ten minutes after both, so a page that connects or reconnects gets what it missed. Thread-safe: sinks are called with the
// hub's lock held, which keeps one user's events in order for every stream; a sink only posts.
class CompanionHub : public AnswerObserver {
public:
    // An answer mirrored to the phone stops growing past this many bytes of text.
    static constexpr size_t maxAnswerBytes = 1 << 20;
    static constexpr auto keepIdle = std::chrono::minutes(10);
    static inline const std::string tooLong = "The rest of this answer is only on your computer: it is too long.";

    using Sink = std::function<void(std::shared_ptr<const CompanionEvent>)>;
    using FeedMaker = std::function<std::unique_ptr<CompanionFeed>(CompanionFeed::Deliver)>;

    // `origin` makes answer ids unique across instances; `makeFeed` builds the transport given
    // the hub's delivery entry.
    CompanionHub(std::string origin, const FeedMaker &makeFeed);
    ~CompanionHub() override;

    std::unique_ptr<Watch> begin(int64_t userId, std::string_view question) override;
    // Asks every instance to check the user's companion sessions again.
    void revoke(int64_t userId);

    // Registers a stream of `user`; first sends it, through `sink`, what follows `lastEventId`
    // (the whole latest answer when that id names another answer or nothing).
    struct Subscription {
        uint64_t id = 0;        // for unsubscribe()
        bool answering = false; // the latest answer is still being written
    };
    Subscription subscribe(int64_t user, const std::string &lastEventId, Sink sink);
    void unsubscribe(int64_t user, uint64_t id);

    // Ends deliveries from other instances; call before the loops go. Publishing is then a no-op.
    void stopFeed();

    // Entry for the feed.
    void deliver(const std::vector<CompanionEvent> &events);

private:
    class AnswerWatch;
    struct User {
        std::vector<std::shared_ptr<const CompanionEvent>> answer; // the latest, question first
        bool ended = true;
        std::map<uint64_t, Sink> sinks;
        std::chrono::steady_clock::time_point idleSince; // when it last had no stream and no answer
    };

    void publish(CompanionEvent event);
    void markIfIdle(User &user);
    void pruneIdle();

    const std::string m_origin;
    std::mutex m_mutex;
    std::map<int64_t, User> m_users;
    uint64_t m_nextAnswer = 0;
    uint64_t m_nextSink = 0;
    std::chrono::steady_clock::time_point m_lastPrune;
    std::mutex m_feedMutex;
    std::unique_ptr<CompanionFeed> m_feed; // last: built once the hub can take deliveries
};
