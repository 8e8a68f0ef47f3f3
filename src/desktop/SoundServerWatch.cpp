#include "desktop/SoundServerWatch.h"

#include <QElapsedTimer>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <mutex>

namespace {
constexpr qint64 retryAfterMs = 2000;
}

struct SoundServerWatch::Private {
    pa_threaded_mainloop *loop = nullptr;
    pa_context *context = nullptr; // loop thread, or with the loop locked
    std::mutex lock;               // guards `state` and `lastAttempt`
    State state;
    QElapsedTimer lastAttempt;

    void connect() // with the loop locked
    {
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Tovrin");
        if (!context) {
            setFailed();
            return;
        }
        pa_context_set_state_callback(context, &Private::onState, this);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            setFailed();
    }

    void setFailed()
    {
        const std::lock_guard guard(lock);
        state = State{true, false, false, false};
    }

    static void onState(pa_context *c, void *self)
    {
        auto *d = static_cast<Private *>(self);
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY:
            pa_context_set_subscribe_callback(c, &Private::onEvent, d);
            pa_operation_unref(pa_context_subscribe(
                c, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE), nullptr,
                nullptr));
            d->query();
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            d->setFailed();
            break;
        default:
            break;
        }
    }

    static void onEvent(pa_context *, pa_subscription_event_type_t, uint32_t, void *self)
    {
        static_cast<Private *>(self)->query();
    }

    void query() // loop thread
    {
        pa_operation_unref(pa_context_get_server_info(context, &Private::onServerInfo, this));
    }

    // The same rules as the captures: the microphone is the default source unless that is only an
    // output's monitor (the server's stand-in when no input exists); the computer's audio is the
    // monitor the default sink names.
    static void onServerInfo(pa_context *c, const pa_server_info *info, void *self)
    {
        auto *d = static_cast<Private *>(self);
        {
            const std::lock_guard guard(d->lock);
            d->state.answered = true;
            d->state.connected = true;
        }
        pa_operation *source = info && info->default_source_name && *info->default_source_name
                                   ? pa_context_get_source_info_by_name(c, info->default_source_name, &onSourceInfo, d)
                                   : nullptr;
        if (source)
            pa_operation_unref(source);
        else
            d->setHas(false, false);
        pa_operation *sink = info && info->default_sink_name && *info->default_sink_name
                                 ? pa_context_get_sink_info_by_name(c, info->default_sink_name, &onSinkInfo, d)
                                 : nullptr;
        if (sink)
            pa_operation_unref(sink);
        else
            d->setHas(true, false);
    }

    // Each of these is called once with the item and once more with eol > 0, or once with eol < 0
    // when there is no such item.
    static void onSourceInfo(pa_context *, const pa_source_info *info, int eol, void *self)
    {
        if (info || eol < 0)
            static_cast<Private *>(self)->setHas(false, info && pa_sample_spec_valid(&info->sample_spec) &&
                                                            info->monitor_of_sink == PA_INVALID_INDEX);
    }

    static void onSinkInfo(pa_context *c, const pa_sink_info *info, int eol, void *self)
    {
        auto *d = static_cast<Private *>(self);
        if (!info) {
            if (eol < 0)
                d->setHas(true, false);
            return;
        }
        pa_operation *op = info->monitor_source_name
                               ? pa_context_get_source_info_by_name(c, info->monitor_source_name, &onMonitorInfo, d)
                               : nullptr;
        if (op)
            pa_operation_unref(op);
        else
            d->setHas(true, false);
    }

    static void onMonitorInfo(pa_context *, const pa_source_info *info, int eol, void *self)
    {
        if (info || eol < 0)
            static_cast<Private *>(self)->setHas(true, info && pa_sample_spec_valid(&info->sample_spec));
    }

    void setHas(bool monitor, bool has)
    {
        const std::lock_guard guard(lock);
        (monitor ? state.hasMonitor : state.hasSource) = has;
    }
};

SoundServerWatch &SoundServerWatch::shared()
{
    static SoundServerWatch *instance = new SoundServerWatch;
    return *instance;
}

SoundServerWatch::SoundServerWatch() : d(std::make_unique<Private>())
{
    d->loop = pa_threaded_mainloop_new();
    if (!d->loop || pa_threaded_mainloop_start(d->loop) < 0) {
        d->setFailed();
        return;
    }
    pa_threaded_mainloop_lock(d->loop);
    d->lastAttempt.start();
    d->connect();
    pa_threaded_mainloop_unlock(d->loop);
}

SoundServerWatch::~SoundServerWatch()
{
    if (!d->loop)
        return;
    pa_threaded_mainloop_stop(d->loop);
    if (d->context) {
        pa_context_disconnect(d->context);
        pa_context_unref(d->context);
    }
    pa_threaded_mainloop_free(d->loop);
}

SoundServerWatch::State SoundServerWatch::state()
{
    State now;
    bool retry = false;
    {
        const std::lock_guard guard(d->lock);
        now = d->state;
        retry = d->loop && now.answered && !now.connected && d->lastAttempt.elapsed() >= retryAfterMs;
        if (retry)
            d->lastAttempt.restart();
    }
    if (retry) {
        // The loop thread holds its lock only while dispatching, briefly.
        pa_threaded_mainloop_lock(d->loop);
        d->connect();
        pa_threaded_mainloop_unlock(d->loop);
    }
    return now;
}
