#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

// Caps on open client connections, in total and per client address (IPv6 by /64). A connection
// holds a Lease for its whole life, passed on with its socket (to an answer relay); dropping the
// lease frees the place. Thread-safe.
class ConnectionLimits {
public:
    using Lease = std::shared_ptr<void>;

    ConnectionLimits(int64_t total, int64_t perClient) : m_total(total), m_perClient(perClient) {}

    // A place for one more connection from `client` (empty: no per-client cap, as for a trusted
    // proxy that speaks for many); nothing when a cap is reached.
    Lease admit(const std::string &client);
    int64_t open() const;

private:
    void release(const std::string &client);

    const int64_t m_total;
    const int64_t m_perClient;
    mutable std::mutex m_mutex;
    int64_t m_open = 0;
    std::unordered_map<std::string, int64_t> m_byClient;
};
