#include "companion/CompanionHub.h"

#include <cstdio>

class CompanionHub::AnswerWatch : public AnswerObserver::Watch {
public:
    AnswerWatch(CompanionHub &hub, int64_t user, std::string answer) : m_hub(hub), m_user(user), m_answer(answer) {}
    ~AnswerWatch() override { end({}); }

    void piece(std::string_view text) override
    {
        if (m_ended || m_full || m_cut)
            return;
        m_bytes += text.size();
        if (m_bytes > maxAnswerBytes) {
            m_full = true;
            return;
        }
        // A piece the feed has no room for is not skipped: the answer is cut there, so what
        // the phone shows is always a beginning of it.
        if (!m_hub.publish({CompanionEvent::Kind::Piece, m_user, m_answer, ++m_seq, std::string(text)}))
            m_cut = true;
    }

    void end(std::string_view error) override
    {
        if (m_ended)
            return;
        m_ended = true;
        std::string message(error);
        if (message.empty() && m_full)
            message = tooLong;
        else if (message.empty() && m_cut)
            message = tooBusy;
        m_hub.publish({CompanionEvent::Kind::End, m_user, m_answer, ++m_seq, std::move(message)});
    }

private:
    CompanionHub &m_hub;
    const int64_t m_user;
    const std::string m_answer;
    uint32_t m_seq = 0;
    size_t m_bytes = 0;
    bool m_full = false;
    bool m_cut = false;
    bool m_ended = false;
};

CompanionHub::CompanionHub(std::string origin, const FeedMaker &makeFeed) : m_origin(std::move(origin))
{
    m_feed = makeFeed([this](const std::vector<CompanionEvent> &events) { deliver(events); });
}

CompanionHub::~CompanionHub()
{
    stopFeed(); // stops deliveries before the rest goes
}

void CompanionHub::stopFeed()
{
    std::unique_ptr<CompanionFeed> feed;
    {
        std::unique_lock lock(m_feedMutex);
        feed.swap(m_feed);
    }
}

std::unique_ptr<AnswerObserver::Watch> CompanionHub::begin(int64_t userId, std::string_view question)
{
    char id[40];
    std::snprintf(id, sizeof id, "%s%llx", m_origin.c_str(), static_cast<unsigned long long>(++m_nextAnswer));
    publish({CompanionEvent::Kind::Question, userId, id, 0, std::string(question)});
    return std::make_unique<AnswerWatch>(*this, userId, id);
}

void CompanionHub::revoke(int64_t userId)
{
    publish({CompanionEvent::Kind::Revoke, userId, {}, 0, {}});
}

bool CompanionHub::publish(CompanionEvent event)
{
    std::shared_lock lock(m_feedMutex);
    return !m_feed || m_feed->publish(std::move(event));
}

CompanionHub::Events CompanionHub::missed(const User &user, const std::string &lastEventId)
{
    const std::optional<CompanionEvent::Position> position = CompanionEvent::parseId(lastEventId);
    const bool sameAnswer = position && !user.answer.empty() && user.answer.front()->answer == position->answer;
    Events events;
    for (const auto &event : user.answer) {
        if (!sameAnswer || event->seq > position->seq)
            events.push_back(event);
    }
    return events;
}

CompanionHub::Subscription CompanionHub::subscribe(int64_t user, const std::string &lastEventId,
                                                   std::shared_ptr<CompanionInbox> inbox, Wake wake)
{
    Shard &shard = shardOf(user);
    std::lock_guard lock(shard.mutex);
    User &state = shard.users[user];
    Subscription subscription{++m_nextSink, !state.ended, missed(state, lastEventId)};
    state.sinks.emplace(subscription.id, Sink{std::move(inbox), std::move(wake)});
    return subscription;
}

void CompanionHub::unsubscribe(int64_t user, uint64_t id)
{
    Shard &shard = shardOf(user);
    std::lock_guard lock(shard.mutex);
    const auto found = shard.users.find(user);
    if (found == shard.users.end())
        return;
    found->second.sinks.erase(id);
    markIfIdle(found->second);
}

CompanionHub::Events CompanionHub::catchUp(int64_t user, const std::string &lastEventId, CompanionInbox &inbox)
{
    Shard &shard = shardOf(user);
    std::lock_guard lock(shard.mutex);
    inbox.clear();
    const auto found = shard.users.find(user);
    return found == shard.users.end() ? Events{} : missed(found->second, lastEventId);
}

void CompanionHub::markIfIdle(User &user)
{
    if (user.sinks.empty() && user.ended)
        user.idleSince = std::chrono::steady_clock::now();
}

// At most once a minute per shard, on a new answer: forgets users idle for longer than keepIdle.
void CompanionHub::pruneIdle(Shard &shard)
{
    const auto now = std::chrono::steady_clock::now();
    if (now - shard.lastPrune < std::chrono::minutes(1))
        return;
    shard.lastPrune = now;
    std::erase_if(shard.users, [&](const auto &entry) {
        const User &user = entry.second;
        return user.sinks.empty() && user.ended && now - user.idleSince > keepIdle;
    });
}

void CompanionHub::deliver(const std::vector<CompanionEvent> &events)
{
    for (const CompanionEvent &event : events)
        deliverOne(event);
}

void CompanionHub::deliverOne(const CompanionEvent &event)
{
    Shard &shard = shardOf(event.user);
    std::lock_guard lock(shard.mutex);
    auto found = shard.users.find(event.user);
    const auto offer = [](User &user, const std::shared_ptr<const CompanionEvent> &shared) {
        for (auto &[_, sink] : user.sinks) {
            if (sink.inbox->offer(shared))
                sink.wake();
        }
    };
    if (event.kind == CompanionEvent::Kind::Revoke) {
        if (found != shard.users.end())
            offer(found->second, std::make_shared<const CompanionEvent>(event));
        return;
    }
    if (event.kind == CompanionEvent::Kind::Question) {
        pruneIdle(shard);
        found = shard.users.try_emplace(event.user).first;
        found->second.answer.clear();
        found->second.ended = false;
    } else if (found == shard.users.end() || found->second.answer.empty() ||
               found->second.answer.front()->answer != event.answer) {
        return; // a piece of an answer that a newer question replaced
    }
    User &user = found->second;
    const auto shared = std::make_shared<const CompanionEvent>(event);
    user.answer.push_back(shared);
    offer(user, shared);
    if (event.kind == CompanionEvent::Kind::End) {
        user.ended = true;
        markIfIdle(user);
    }
}
