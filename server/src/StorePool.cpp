#include "StorePool.h"

StorePool::StorePool(int workers, const Opener &open, size_t maxQueued, std::chrono::steady_clock::duration maxWait,
                     Metrics *metrics)
    : m_maxQueued(maxQueued), m_maxWait(maxWait), m_metrics(metrics)
{
    for (int i = 0; i < workers; ++i)
        m_stores.push_back(open());
    for (auto &store : m_stores)
        m_threads.emplace_back([this, s = store.get()] { work(*s); });
}

StorePool::~StorePool()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

void StorePool::post(Job job, Refused refused)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_jobs.size() < m_maxQueued) {
            m_jobs.push_back({std::move(job), std::move(refused), std::chrono::steady_clock::now()});
            m_wake.notify_one();
            return;
        }
    }
    if (m_metrics)
        m_metrics->databaseRejected();
    refused();
}

void StorePool::work(Store &store)
{
    for (;;) {
        Queued next;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty())
                return;
            next = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        const auto waited = std::chrono::steady_clock::now() - next.posted;
        if (m_metrics)
            m_metrics->databaseWait(waited);
        if (waited > m_maxWait) {
            if (m_metrics)
                m_metrics->databaseRejected();
            next.refused();
            continue;
        }
        next.job(store);
    }
}
