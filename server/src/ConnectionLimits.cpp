#include "ConnectionLimits.h"

ConnectionLimits::Lease ConnectionLimits::admit(const std::string &client)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_open >= m_total)
            return nullptr;
        if (!client.empty()) {
            int64_t &count = m_byClient[client];
            if (count >= m_perClient) {
                if (count == 0)
                    m_byClient.erase(client);
                return nullptr;
            }
            ++count;
        }
        ++m_open;
    }
    return Lease(static_cast<void *>(this), [this, client](void *) { release(client); });
}

int64_t ConnectionLimits::open() const
{
    std::lock_guard lock(m_mutex);
    return m_open;
}

void ConnectionLimits::release(const std::string &client)
{
    std::lock_guard lock(m_mutex);
    --m_open;
    if (!client.empty()) {
        const auto found = m_byClient.find(client);
        if (found != m_byClient.end() && --found->second <= 0)
            m_byClient.erase(found);
    }
}
