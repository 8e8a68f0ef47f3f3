#pragma once

#include "Metrics.h"
#include "Store.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The database workers: a few threads, each with its own Store connection, taking jobs in order
// of arrival. Database calls block, so they run here and never on an I/O loop. post() may be
// called from any thread; a job hands its result back to its loop itself, and captures copies of
// what it needs (never its connection's request). The queue is bounded: a job posted to a full
// queue, or one that waited longer than the time-out for a worker (the database hangs), is not
// run; its `refused` runs instead (at once on the posting thread, or on the worker), so the
// client hears 503 within seconds instead of never. The destructor finishes the queued jobs, then
// joins.
class StorePool {
public:
    using Job = std::function<void(Store &)>;
    using Refused = std::function<void()>;
    using Opener = std::function<std::unique_ptr<Store>()>;

    // Opens every connection first, on the calling thread, so a bad database is reported at
    // start (as the StoreError thrown here).
    StorePool(int workers, const Opener &open, size_t maxQueued = 1024,
              std::chrono::steady_clock::duration maxWait = std::chrono::seconds(5), Metrics *metrics = nullptr);
    ~StorePool();
    StorePool(const StorePool &) = delete;
    StorePool &operator=(const StorePool &) = delete;

    void post(Job job, Refused refused);

private:
    struct Queued {
        Job job;
        Refused refused;
        std::chrono::steady_clock::time_point posted;
    };
    void work(Store &store);

    const size_t m_maxQueued;
    const std::chrono::steady_clock::duration m_maxWait;
    Metrics *m_metrics;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Queued> m_jobs;
    bool m_stopping = false;
    std::vector<std::unique_ptr<Store>> m_stores;
    std::vector<std::thread> m_threads;
};
