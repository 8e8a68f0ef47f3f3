#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

// This instance's own count of hits per key in fixed windows (the same windows as the database's
// counters). A key that already passed its limit here is refused without asking the database, so
// a refused flood costs a hash lookup instead of a write; requests it lets through are still
// counted in the database, which keeps limits exact across instances. Thread-safe: the keys are
// spread over independently locked shards. Old windows are dropped as new ones begin.
class RateLimiter {
public:
    // Counts a hit of `key` in the window of `windowSeconds` holding `now`; false when this
    // instance has already seen more than `limit` hits there.
    bool allow(std::string_view key, int64_t limit, int64_t windowSeconds, int64_t now);

private:
    static constexpr size_t shardCount = 16;
    struct Window {
        int64_t start = 0;
        int64_t length = 0;
        int64_t count = 0;
    };
    struct Shard {
        std::mutex mutex;
        std::unordered_map<std::string, Window> windows;
        int64_t sweptAt = 0;
    };
    Shard m_shards[shardCount];
};
