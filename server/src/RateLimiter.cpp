#include "RateLimiter.h"

#include <functional>

bool RateLimiter::allow(std::string_view key, int64_t limit, int64_t windowSeconds, int64_t now)
{
    const int64_t start = now - now % windowSeconds;
    Shard &shard = m_shards[std::hash<std::string_view>()(key) % shardCount];
    std::lock_guard lock(shard.mutex);
    if (now - shard.sweptAt >= 60) {
        shard.sweptAt = now;
        for (auto it = shard.windows.begin(); it != shard.windows.end();)
            it = now - it->second.start >= 2 * it->second.length ? shard.windows.erase(it) : std::next(it);
    }
    auto found = shard.windows.find(std::string(key));
    if (found == shard.windows.end())
        found = shard.windows.emplace(std::string(key), Window{start, windowSeconds, 0}).first;
    Window &window = found->second;
    if (window.start != start)
        window = {start, windowSeconds, 0};
    if (window.count >= limit)
        return false;
    ++window.count;
    return true;
}
