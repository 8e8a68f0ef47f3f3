#include "AnswerSlots.h"

std::unique_ptr<AnswerSlots::Slot> AnswerSlots::acquire(int64_t user)
{
    std::lock_guard lock(m_mutex);
    int64_t &running = m_running[user];
    if (m_perUser > 0 && running >= m_perUser)
        return nullptr;
    ++running;
    return std::make_unique<Slot>(*this, user);
}

void AnswerSlots::release(int64_t user)
{
    std::lock_guard lock(m_mutex);
    if (--m_running[user] <= 0)
        m_running.erase(user);
}
