#pragma once

#include "AnswerObserver.h"
#include "companion/CompanionEvent.h"
#include "companion/CompanionFeed.h"
#include "companion/CompanionInbox.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

// This instance's side of the companion: publishes the answers it relays (as the relay's
// observer) to the feed, and hands what the feed delivers to the event streams of each user.
// It keeps each user's latest answer while it is being written, while the user has a stream, and
// for ten minutes after both, so a page that connects, reconnects or fell behind gets what it
// missed. Thread-safe. Users are spread over shards, each with its own lock, so deliveries for
// different users from several feed threads do not wait on each other; one user's events are
// offered to every stream's inbox in order, with that user's shard locked.
class CompanionHub : public AnswerObserver {
public:
    // An answer mirrored to the phone stops growing past this many bytes of text.
    static constexpr size_t maxAnswerBytes = 1 << 20;
    static constexpr auto keepIdle = std::chrono::minutes(10);
    static inline const std::string tooLong = "The rest of this answer is only on your computer: it is too long.";
    static inline const std::string tooBusy =
        "The rest of this answer is only on your computer: the server was too busy to pass it on.";

    // Wakes a stream whose inbox has news. Called with the user's shard locked: it only posts.
    using Wake = std::function<void()>;
    using FeedMaker = std::function<std::unique_ptr<CompanionFeed>(CompanionFeed::Deliver)>;
    using Events = std::vector<std::shared_ptr<const CompanionEvent>>;

    // `origin` makes answer ids unique across instances; `makeFeed` builds the transport given
    // the hub's delivery entry.
    CompanionHub(std::string origin, const FeedMaker &makeFeed);
    ~CompanionHub() override;

    std::unique_ptr<Watch> begin(int64_t userId, std::string_view question) override;
    // Asks every instance to check the user's companion sessions again.
    void revoke(int64_t userId);

    // Registers a stream of `user`: from now on the user's events go to `inbox`, and `wake` is
    // called when it needs taking.
    struct Subscription {
        uint64_t id = 0;        // for unsubscribe()
        bool answering = false; // the latest answer is still being written
        Events missed;          // what follows `lastEventId` (the whole latest answer when that
                                // id names another answer or nothing), to send first
    };
    Subscription subscribe(int64_t user, const std::string &lastEventId, std::shared_ptr<CompanionInbox> inbox,
                           Wake wake);
    void unsubscribe(int64_t user, uint64_t id);
    // For a stream whose inbox overflowed: what follows `lastEventId`, as subscribe() counts it,
    // with the inbox emptied and its overflow ended in the same step, so that nothing is missed
    // or sent twice.
    Events catchUp(int64_t user, const std::string &lastEventId, CompanionInbox &inbox);

    // Ends deliveries from other instances; call before the loops go. Publishing is then a no-op.
    void stopFeed();

    // Entry for the feed; several threads may call it at once.
    void deliver(const std::vector<CompanionEvent> &events);

private:
    class AnswerWatch;
    struct Sink {
        std::shared_ptr<CompanionInbox> inbox;
        Wake wake;
    };
    struct User {
        Events answer; // the latest, question first
        bool ended = true;
        std::map<uint64_t, Sink> sinks;
        std::chrono::steady_clock::time_point idleSince; // when it last had no stream and no answer
    };
    struct Shard {
        std::mutex mutex;
        std::map<int64_t, User> users;
        std::chrono::steady_clock::time_point lastPrune;
    };
    static constexpr size_t shardCount = 16;

    Shard &shardOf(int64_t user) { return m_shards[static_cast<uint64_t>(user) % shardCount]; }
    static Events missed(const User &user, const std::string &lastEventId);
    // False when the feed refused the event (it is full).
    bool publish(CompanionEvent event);
    void deliverOne(const CompanionEvent &event);
    static void markIfIdle(User &user);
    static void pruneIdle(Shard &shard);

    const std::string m_origin;
    std::array<Shard, shardCount> m_shards;
    std::atomic<uint64_t> m_nextAnswer{0};
    std::atomic<uint64_t> m_nextSink{0};
    std::shared_mutex m_feedMutex;         // shared while publishing, exclusive to stop
    std::unique_ptr<CompanionFeed> m_feed; // last: built once the hub can take deliveries
};
