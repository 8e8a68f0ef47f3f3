#include "StorePool.h"

StorePool::StorePool(int workers, const Opener &open)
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

void StorePool::post(Job job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void StorePool::work(Store &store)
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty())
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job(store);
    }
}
