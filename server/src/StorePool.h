#pragma once

#include "Store.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The database workers: a few threads, each with its own Store connection, taking jobs in order
// of arrival. Database calls block, so they run here and never on an I/O loop. post() may be
// called from any thread; a job hands its result back to its loop itself. The destructor finishes
// the queued jobs, then joins.
class StorePool {
public:
    using Job = std::function<void(Store &)>;
    using Opener = std::function<std::unique_ptr<Store>()>;

    // Opens every connection first, on the calling thread, so a bad database is reported at
    // start (as the StoreError thrown here).
    StorePool(int workers, const Opener &open);
    ~StorePool();
    StorePool(const StorePool &) = delete;
    StorePool &operator=(const StorePool &) = delete;

    void post(Job job);

private:
    void work(Store &store);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::vector<std::unique_ptr<Store>> m_stores;
    std::vector<std::thread> m_threads;
};
