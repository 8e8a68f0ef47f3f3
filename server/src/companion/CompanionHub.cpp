#include "companion/CompanionHub.h"

#include <cstdio>

class CompanionHub::AnswerWatch : public AnswerObserver::Watch {
public:
    AnswerWatch(CompanionHub &hub, int64_t user, std::string answer) : m_hub(hub), m_user(user), m_answer(answer) {}
    ~AnswerWatch() override { end({}); }

    void piece(std::string_view text) override
    {
        if (m_ended || m_full)
            return;
        m_bytes += text.size();
        if (m_bytes > maxAnswerBytes) {
            m_full = true;
            return;
        }
        m_hub.publish({CompanionEvent::Kind::Piece, m_user, m_answer, ++m_seq, std::string(text)});
    }

    void end(std::string_view error) override
    {
        if (m_ended)
            return;
        m_ended = true;
        m_hub.publish({CompanionEvent::Kind::End, m_user, m_answer, ++m_seq,
                       error.empty() && m_full ? tooLong : std::string(error)});
    }

private:
    CompanionHub &m_hub;
    const int64_t m_user;
    const std::string m_answer;
    uint32_t m_seq = 0;
    size_t m_bytes = 0;
    bool m_full = false;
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
        std::lock_guard lock(m_feedMutex);
        feed.swap(m_feed);
    }
}

std::unique_ptr<AnswerObserver::Watch> CompanionHub::begin(int64_t userId, std::string_view question)
{
    char id[40];
    {
        std::lock_guard lock(m_mutex);
        std::snprintf(id, sizeof id, "%s%llx", m_origin.c_str(), static_cast<unsigned long long>(++m_nextAnswer));
    }
    publish({CompanionEvent::Kind::Question, userId, id, 0, std::string(question)});
    return std::make_unique<AnswerWatch>(*this, userId, id);
}

void CompanionHub::revoke(int64_t userId)
{
    publish({CompanionEvent::Kind::Revoke, userId, {}, 0, {}});
}

void CompanionHub::publish(CompanionEvent event)
{
    std::lock_guard lock(m_feedMutex);
    if (m_feed)
        m_feed->publish(std::move(event));
}

CompanionHub::Subscription CompanionHub::subscribe(int64_t user, const std::string &lastEventId, Sink sink)
{
    std::lock_guard lock(m_mutex);
    User &state = m_users[user];
    const std::optional<CompanionEvent::Position> position = CompanionEvent::parseId(lastEventId);
    const bool sameAnswer = position && !state.answer.empty() && state.answer.front()->answer == position->answer;
    for (const auto &event : state.answer) {
        if (!sameAnswer || event->seq > position->seq)
            sink(event);
    }
    const uint64_t id = ++m_nextSink;
    state.sinks.emplace(id, std::move(sink));
    return {id, !state.ended};
}

void CompanionHub::unsubscribe(int64_t user, uint64_t id)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_users.find(user);
    if (found == m_users.end())
        return;
    found->second.sinks.erase(id);
    markIfIdle(found->second);
}

void CompanionHub::markIfIdle(User &user)
{
    if (user.sinks.empty() && user.ended)
        user.idleSince = std::chrono::steady_clock::now();
}

// At most once a minute, on a new answer: forgets users idle for longer than keepIdle.
void CompanionHub::pruneIdle()
{
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastPrune < std::chrono::minutes(1))
        return;
    m_lastPrune = now;
    std::erase_if(m_users, [&](const auto &entry) {
        const User &user = entry.second;
        return user.sinks.empty() && user.ended && now - user.idleSince > keepIdle;
    });
}

void CompanionHub::deliver(const std::vector<CompanionEvent> &events)
{
    std::lock_guard lock(m_mutex);
    for (const CompanionEvent &event : events) {
        auto found = m_users.find(event.user);
        if (event.kind == CompanionEvent::Kind::Revoke) {
            if (found != m_users.end()) {
                const auto shared = std::make_shared<const CompanionEvent>(event);
                for (const auto &[_, sink] : found->second.sinks)
                    sink(shared);
            }
            continue;
        }
        if (event.kind == CompanionEvent::Kind::Question) {
            pruneIdle();
            found = m_users.find(event.user);
            if (found == m_users.end())
                found = m_users.emplace(event.user, User{}).first;
            found->second.answer.clear();
            found->second.ended = false;
        } else if (found == m_users.end() || found->second.answer.empty() ||
                   found->second.answer.front()->answer != event.answer) {
            continue; // a piece of an answer that a newer question replaced
        }
        User &user = found->second;
        const auto shared = std::make_shared<const CompanionEvent>(event);
        user.answer.push_back(shared);
        for (const auto &[_, sink] : user.sinks)
            sink(shared);
        if (event.kind == CompanionEvent::Kind::End) {
            user.ended = true;
            markIfIdle(user);
        }
    }
}
