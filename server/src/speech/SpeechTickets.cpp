/*
 * Keeps pending tickets in one digest-keyed map under a mutex: issue() sweeps, makes room and
 * stores, redeem() looks up and erases.
 */
#include "speech/SpeechTickets.h"

#include "Crypto.h"

#include <algorithm>

std::string SpeechTickets::issue(int64_t userId, int64_t now)
{
    std::string token = Crypto::newToken();
    std::lock_guard lock(m_mutex);
    sweep(now);
    if (m_tickets.size() >= capacity) {
        // The map can't be empty here, so erase() gets a valid iterator; the search is linear.
        const auto oldest = std::min_element(m_tickets.begin(), m_tickets.end(), [](const auto &a, const auto &b) {
            return a.second.expires < b.second.expires;
        });
        m_tickets.erase(oldest);
    }
    m_tickets[Crypto::sha256Hex(token)] = Ticket{userId, now + lifetimeSeconds};
    return token;
}

std::optional<int64_t> SpeechTickets::redeem(const std::string &token, int64_t now)
{
    if (token.empty())
        return std::nullopt;
    const std::string digest = Crypto::sha256Hex(token);
    std::lock_guard lock(m_mutex);
    const auto found = m_tickets.find(digest);
    if (found == m_tickets.end())
        return std::nullopt;
    // Copied first, since erasing ends the entry; an expired ticket is used up too.
    const Ticket ticket = found->second;
    m_tickets.erase(found);
    // Issued at 1000, a ticket works through 1059 and fails from 1060.
    if (now >= ticket.expires)
        return std::nullopt;
    return ticket.userId;
}

void SpeechTickets::sweep(int64_t now)
{
    std::erase_if(m_tickets, [now](const auto &entry) { return now >= entry.second.expires; });
}
