#include "audio/PulseThreadLoop.h"

#include <pulse/mainloop.h>

#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <thread>

struct PulseThreadLoop::Private {
    std::string name;
    pa_mainloop *loop = nullptr;
    std::thread thread;
    std::mutex mutex; // the loop's lock: held by the thread except while it waits
    std::condition_variable quitting;
    bool quit = false; // guarded by mutex
    std::chrono::milliseconds pace{0};
    std::chrono::steady_clock::time_point nextLook{};

    // pa_mainloop's poll step, entered and left with the lock held.
    static int poll(struct pollfd *fds, unsigned long count, int timeoutMs, void *self)
    {
        auto *d = static_cast<Private *>(self);
        std::unique_lock<std::mutex> lock(d->mutex, std::adopt_lock);
        // Paced: first take whatever is ready without waiting, so a server that sends many small
        // packets (libpulse reads one per round) is drained at once; once nothing is left, wait
        // out the rest of the pace before sleeping in poll (others may take the lock meanwhile).
        // Time events due sooner wait too; nothing here needs better than the pace.
        if (d->pace.count() > 0 && !d->quit) {
            lock.unlock();
            const int waiting = ::poll(fds, nfds_t(count), 0);
            lock.lock();
            if (waiting != 0 || timeoutMs == 0) {
                lock.release();
                return waiting;
            }
            d->quitting.wait_until(lock, d->nextLook, [d] { return d->quit; });
        }
        const int effectiveTimeout = d->quit ? 0 : timeoutMs;
        lock.unlock();
        const int ready = ::poll(fds, nfds_t(count), effectiveTimeout);
        lock.lock();
        if (ready > 0)
            d->nextLook = std::chrono::steady_clock::now() + d->pace;
        lock.release(); // pa_mainloop goes on with the lock held
        return ready;
    }

    void run()
    {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        std::unique_lock<std::mutex> lock(mutex);
        lock.release();
        while (pa_mainloop_iterate(loop, 1, nullptr) >= 0) {
        }
        mutex.unlock();
    }
};

PulseThreadLoop::PulseThreadLoop(const char *threadName) : d(std::make_unique<Private>())
{
    d->name = threadName;
}

PulseThreadLoop::~PulseThreadLoop()
{
    if (!d->loop)
        return;
    stop();
    pa_mainloop_free(d->loop);
}

void PulseThreadLoop::stop()
{
    if (!d->thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->quit = true;
        pa_mainloop_quit(d->loop, 0);
    }
    d->quitting.notify_all();
    d->thread.join();
}

bool PulseThreadLoop::start()
{
    if (d->loop)
        return true;
    d->loop = pa_mainloop_new();
    if (!d->loop)
        return false;
    pa_mainloop_set_poll_func(d->loop, Private::poll, d.get());
    d->thread = std::thread([this] { d->run(); });
    return true;
}

pa_mainloop_api *PulseThreadLoop::api()
{
    return pa_mainloop_get_api(d->loop);
}

void PulseThreadLoop::lock()
{
    d->mutex.lock();
}

void PulseThreadLoop::unlock()
{
    d->mutex.unlock();
}

bool PulseThreadLoop::inThread() const
{
    return d->thread.get_id() == std::this_thread::get_id();
}

void PulseThreadLoop::setPace(std::chrono::milliseconds pace)
{
    d->pace = pace;
    if (pace.count() == 0)
        d->nextLook = {};
}
