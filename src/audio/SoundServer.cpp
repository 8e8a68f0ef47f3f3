#include "audio/SoundServer.h"

#include "audio/PulseThreadLoop.h"
#include "common/LogCategories.h"

#include <pulse/pulseaudio.h>

#include <map>
#include <mutex>
#include <vector>

namespace {

// While capturing, the thread wakes at most this often: the server hands record data over in
// pieces of a few milliseconds (a monitor follows its sink's period), and a capture's chunk needs
// about 85 ms of them. Less than a chunk, so no chunk waits more than one chunk longer.
constexpr std::chrono::milliseconds capturePace{68};

QString text(const char *s)
{
    return s ? QString::fromUtf8(s) : QString();
}

} // namespace

struct SoundServer::Private {
    std::unique_ptr<PulseThreadLoop> loop;
    bool running = false; // the loop's thread started

    // Loop.
    pa_context *context = nullptr;
    SoundServerState state;
    SoundServerState building; // the snapshot the running queries fill in
    int pendingQueries = 0;
    bool queryAgain = false; // the server changed while the queries ran
    int failures = 0;        // failed attempts in a row
    pa_time_event *retryTimer = nullptr;
    BackendError lastError = BackendError::soundServer(QStringLiteral("Can't connect to the sound server."));
    std::map<int, std::function<void(const SoundServerState &)>> listeners;
    int nextListener = 1;
    std::vector<pa_stream *> retiredStreams;
    std::vector<pa_context *> retiredContexts;
    pa_defer_event *reaper = nullptr;
    int paceHolders = 0;

    mutable std::mutex publishedLock;
    SoundServerState published;

    pa_mainloop_api *api() { return loop->api(); }

    void publish()
    {
        {
            const std::lock_guard guard(publishedLock);
            published = state;
        }
        // A listener may remove itself (or another) while it runs.
        auto copy = listeners;
        for (auto &[id, listener] : copy)
            if (listeners.count(id))
                listener(state);
    }

    void connect()
    {
        if (retryTimer) {
            api()->time_free(retryTimer);
            retryTimer = nullptr;
        }
        retireContext();
        pa_proplist *props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tovrin");
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "tovrin");
        context = pa_context_new_with_proplist(api(), "Tovrin", props);
        pa_proplist_free(props);
        state.connecting = true;
        if (!context) {
            lost(PA_ERR_INTERNAL);
            return;
        }
        pa_context_set_state_callback(context, contextState, this);
        // Never start a sound server of our own: no server means no capture.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            // A server that isn't there fails inside the call, through the state callback, which
            // already counted the failure and retired the context: one failure, one delay.
            if (context)
                lost(pa_context_errno(context));
            return;
        }
        publish();
    }

    void retireContext()
    {
        if (!context)
            return;
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        retiredContexts.push_back(context);
        context = nullptr;
        scheduleReaper();
    }

    // The attempt failed or the connection dropped: tell everyone, and try again after a while.
    void lost(int error)
    {
        qCInfo(lcAudio) << "sound server connection lost:" << pa_strerror(error);
        lastError = BackendError::soundServer(
            QStringLiteral("Can't connect to the sound server: %1.").arg(QString::fromUtf8(pa_strerror(error))));
        retireContext();
        pendingQueries = 0;
        queryAgain = false;
        state = SoundServerState{};
        state.answered = true;
        const auto delay = retryDelay(failures++);
        timeval when;
        pa_timeval_add(pa_gettimeofday(&when), pa_usec_t(delay.count()) * PA_USEC_PER_MSEC);
        retryTimer = api()->time_new(api(), &when, retry, this);
        publish();
    }

    static void retry(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self)
    {
        auto *d = static_cast<Private *>(self);
        d->api()->time_free(d->retryTimer);
        d->retryTimer = nullptr;
        d->connect();
    }

    static void contextState(pa_context *c, void *self)
    {
        auto *d = static_cast<Private *>(self);
        if (c != d->context)
            return;
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY: {
            qCInfo(lcAudio) << "connected to the sound server";
            d->failures = 0;
            pa_context_set_subscribe_callback(c, event, d);
            const auto mask =
                pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE);
            if (pa_operation *op = pa_context_subscribe(c, mask, nullptr, nullptr))
                pa_operation_unref(op);
            d->query();
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            d->lost(pa_context_errno(c));
            break;
        default:
            break;
        }
    }

    static void event(pa_context *c, pa_subscription_event_type_t, uint32_t, void *self)
    {
        auto *d = static_cast<Private *>(self);
        if (c == d->context)
            d->query();
    }

    // Reads the whole picture again; events that arrive meanwhile fold into one more round.
    void query()
    {
        if (pendingQueries > 0) {
            queryAgain = true;
            return;
        }
        building = SoundServerState{};
        building.answered = building.connected = true;
        pa_operation *ops[] = {pa_context_get_server_info(context, serverInfo, this),
                               pa_context_get_sink_info_list(context, sinkInfo, this),
                               pa_context_get_source_info_list(context, sourceInfo, this)};
        for (pa_operation *op : ops) {
            if (!op)
                continue;
            ++pendingQueries;
            pa_operation_unref(op);
        }
        if (pendingQueries == 0)
            lost(pa_context_errno(context));
    }

    void answered(pa_context *c)
    {
        if (c != context || --pendingQueries > 0)
            return;
        if (queryAgain) {
            queryAgain = false;
            query();
            return;
        }
        if (building == state)
            return;
        state = building;
        publish();
    }

    static void serverInfo(pa_context *c, const pa_server_info *info, void *self)
    {
        auto *d = static_cast<Private *>(self);
        if (c == d->context && info) {
            d->building.serverName = text(info->server_name);
            d->building.serverVersion = text(info->server_version);
            d->building.defaultSink = text(info->default_sink_name);
            d->building.defaultSource = text(info->default_source_name);
        }
        d->answered(c);
    }

    // The list callbacks run once per item and once more at the end (eol != 0).
    static void sinkInfo(pa_context *c, const pa_sink_info *info, int eol, void *self)
    {
        auto *d = static_cast<Private *>(self);
        if (c != d->context)
            return;
        if (eol) {
            d->answered(c);
            return;
        }
        d->building.sinks.append({text(info->name), text(info->description), text(info->monitor_source_name)});
    }

    static void sourceInfo(pa_context *c, const pa_source_info *info, int eol, void *self)
    {
        auto *d = static_cast<Private *>(self);
        if (c != d->context)
            return;
        if (eol) {
            d->answered(c);
            return;
        }
        d->building.sources.append({text(info->name), text(info->description),
                                    info->monitor_of_sink != PA_INVALID_INDEX,
                                    bool(pa_sample_spec_valid(&info->sample_spec)), info->sample_spec.rate,
                                    int(info->sample_spec.channels)});
    }

    void scheduleReaper()
    {
        if (!reaper)
            reaper = api()->defer_new(api(), reap, this);
    }

    static void reap(pa_mainloop_api *, pa_defer_event *, void *self) { static_cast<Private *>(self)->bury(); }

    // Nothing here waits for the server: sockets are just closed, and the server cleans up its
    // side when it notices. Streams go before the connections they belong to.
    void bury()
    {
        if (reaper) {
            api()->defer_free(reaper);
            reaper = nullptr;
        }
        for (pa_stream *s : retiredStreams) {
            pa_stream_set_state_callback(s, nullptr, nullptr);
            pa_stream_set_read_callback(s, nullptr, nullptr);
            if (pa_stream_get_state(s) == PA_STREAM_READY || pa_stream_get_state(s) == PA_STREAM_CREATING)
                pa_stream_disconnect(s);
            pa_stream_unref(s);
        }
        retiredStreams.clear();
        for (pa_context *c : retiredContexts) {
            pa_context_disconnect(c);
            pa_context_unref(c);
        }
        retiredContexts.clear();
    }
};

const std::shared_ptr<SoundServer> &SoundServer::shared()
{
    static const auto *instance = new std::shared_ptr<SoundServer>(std::make_shared<SoundServer>());
    return *instance;
}

SoundServer::SoundServer() : d(std::make_unique<Private>())
{
    d->loop = std::make_unique<PulseThreadLoop>("tovrin-sound");
    if (!d->loop->start()) {
        d->state.answered = true;
        d->published = d->state;
        return;
    }
    d->running = true;
    d->loop->lock();
    d->connect();
    d->loop->unlock();
}

SoundServer::~SoundServer()
{
    if (!d->running)
        return;
    d->loop->stop();
    if (d->retryTimer)
        d->api()->time_free(d->retryTimer);
    d->retireContext();
    d->bury();
    d->loop.reset();
}

SoundServerState SoundServer::state() const
{
    const std::lock_guard guard(d->publishedLock);
    return d->published;
}

void SoundServer::connectNow()
{
    if (!d->running)
        return;
    d->loop->lock();
    connectNowLocked();
    d->loop->unlock();
}

void SoundServer::connectNowLocked()
{
    if (d->running && !d->context)
        d->connect();
}

std::chrono::milliseconds SoundServer::retryDelay(int failures)
{
    using std::chrono::milliseconds;
    return failures < 4 ? milliseconds(500 << failures) : milliseconds(5000);
}

PulseThreadLoop &SoundServer::loop()
{
    return *d->loop;
}

pa_context *SoundServer::context() const
{
    return d->state.connected ? d->context : nullptr;
}

const SoundServerState &SoundServer::currentState() const
{
    return d->state;
}

BackendError SoundServer::connectionError() const
{
    return d->lastError;
}

int SoundServer::addListener(std::function<void(const SoundServerState &)> listener)
{
    const int id = d->nextListener++;
    d->listeners.emplace(id, std::move(listener));
    return id;
}

void SoundServer::removeListener(int id)
{
    d->listeners.erase(id);
}

void SoundServer::retire(pa_stream *stream)
{
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    d->retiredStreams.push_back(stream);
    d->scheduleReaper();
}

void SoundServer::bury()
{
    d->bury();
}

void SoundServer::holdPace()
{
    if (d->paceHolders++ == 0)
        d->loop->setPace(capturePace);
}

void SoundServer::releasePace()
{
    if (--d->paceHolders == 0)
        d->loop->setPace(std::chrono::milliseconds(0));
}
