/*
 * Moves events from the offering thread to the taking one under a single mutex, with m_waiting
 * limiting the wake-ups. Once the inbox overflows, offer() stores only revokes until clear().
 */
#include "companion/CompanionInbox.h"

bool CompanionInbox::offer(std::shared_ptr<const CompanionEvent> event)
{
    std::lock_guard lock(m_mutex);
    if (event->kind == CompanionEvent::Kind::Revoke) {
        m_recheck = true;
    } else if (!m_overflowed) {
        if (m_events.size() < m_capacity) {
            m_events.push_back(std::move(event));
        } else {
            m_overflowed = true;
            m_events.clear();
        }
    }
    const bool wake = !m_waiting;
    m_waiting = true;
    return wake;
}

CompanionInbox::Taken CompanionInbox::take()
{
    std::lock_guard lock(m_mutex);
    Taken taken;
    taken.events.swap(m_events);
    taken.overflowed = m_overflowed;
    taken.recheck = m_recheck;
    m_recheck = false;
    m_waiting = false;
    return taken;
}

void CompanionInbox::clear()
{
    std::lock_guard lock(m_mutex);
    m_events.clear();
    // m_recheck is left alone here: a revoke offered since the last take() must still reach the
    // stream.
    m_overflowed = false;
    m_waiting = false; // offers dropped meanwhile woke nobody: the next one must
}
