#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

// The operator's optional cap on one user's concurrent answers, on this instance. A Slot is held
// for the life of an answer and frees itself. Thread-safe.
class AnswerSlots {
public:
    class Slot {
    public:
        Slot(AnswerSlots &owner, int64_t user) : m_owner(owner), m_user(user) {}
        ~Slot() { m_owner.release(m_user); }
        Slot(const Slot &) = delete;
        Slot &operator=(const Slot &) = delete;

    private:
        AnswerSlots &m_owner;
        int64_t m_user;
    };

    explicit AnswerSlots(int64_t perUser) : m_perUser(perUser) {}

    // Nothing when the user already has the most answers allowed.
    std::unique_ptr<Slot> acquire(int64_t user);

private:
    void release(int64_t user);

    const int64_t m_perUser; // 0: no cap
    std::mutex m_mutex;
    std::map<int64_t, int64_t> m_running;
};
