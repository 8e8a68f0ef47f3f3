#include "audio/PulseCapture.h"

#include "audio/PCMConverter.h"
#include "audio/PulseThreadLoop.h"

#include <QDeadlineTimer>
#include <QPromise>

#include <pulse/pulseaudio.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// About 85 ms per fragment: 4096 frames at 48 kHz, scaled to the source's rate. Without asking,
// the server hands record data over in blocks of about two seconds.
constexpr double fragmentSeconds = 4096.0 / 48000.0;
// While capturing, the thread wakes at most this often: the server hands data over in pieces of
// a few milliseconds (a monitor follows its sink's period), and a fragment needs all of them.
// Less than a fragment, so no chunk waits more than one fragment longer than before.
constexpr std::chrono::milliseconds capturePace{int(fragmentSeconds * 1000 * 0.8)};
// A server that takes a connection but never answers must not leave start() pending for ever.
constexpr pa_usec_t startTimeoutUsec = 10 * PA_USEC_PER_SEC;

pa_proplist *clientProperties()
{
    pa_proplist *props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tovrin");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "tovrin");
    return props;
}

pa_context *newContext(pa_mainloop_api *api)
{
    pa_proplist *props = clientProperties();
    pa_context *context = pa_context_new_with_proplist(api, "Tovrin", props);
    pa_proplist_free(props);
    return context;
}

QString paError(int error)
{
    return QString::fromUtf8(pa_strerror(error));
}

BackendError connectError(int error)
{
    return BackendError::server(QStringLiteral("Can't connect to the sound server: %1.").arg(paError(error)));
}

BackendError recordError(int error)
{
    return BackendError::server(QStringLiteral("Can't record from the sound server: %1.").arg(paError(error)));
}

} // namespace

struct PulseCapture::Private {
    enum class State { Idle, Starting, Capturing };

    Target target;
    const char *threadName;
    std::unique_ptr<PulseThreadLoop> loop;

    // Everything below is guarded by the loop's lock.
    State state = State::Idle;
    pa_context *context = nullptr;
    pa_stream *stream = nullptr;
    pa_time_event *timeout = nullptr;
    std::optional<QPromise<Result<void>>> promise;
    std::function<void(const QByteArray &)> onAudio;
    std::function<void(std::optional<BackendError>)> onStop;
    bool sinkFound = false, sourceFound = false; // the lookups of this run
    size_t fragmentBytes = 0;
    QByteArray pending; // record data not yet handed on, less than one fragment
    std::vector<pa_stream *> retiredStreams;
    std::vector<pa_context *> retiredContexts;
    pa_defer_event *reaper = nullptr;
    AudioFormat format;
    PCMConverter converter; // lives as long as the object: its state runs on from one run to the next

    BackendError noSourceError() const
    {
        return BackendError::server(target == Target::DefaultSource
                                        ? QStringLiteral("No microphone found.")
                                        : QStringLiteral("No audio output found to capture audio from."));
    }

    // Ends this run: from here on no callback of it reaches us. The stream and the connection are
    // only handed to the reaper, because this may run inside one of their own callbacks, where
    // freeing them pulls the ground from under libpulse.
    void tearDown()
    {
        pa_mainloop_api *api = loop->api();
        if (timeout) {
            api->time_free(timeout);
            timeout = nullptr;
        }
        if (stream) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            retiredStreams.push_back(stream);
            stream = nullptr;
        }
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            retiredContexts.push_back(context);
            context = nullptr;
        }
        onAudio = nullptr;
        onStop = nullptr;
        pending.clear();
        state = State::Idle;
        loop->setPace(std::chrono::milliseconds(0));
        if (!reaper && (!retiredStreams.empty() || !retiredContexts.empty()))
            reaper = api->defer_new(api, reap, this);
    }

    // Frees what tearDown() retired. Nothing here waits for the server: the socket is just closed,
    // and the server cleans up its side when it notices.
    void bury()
    {
        if (reaper) {
            loop->api()->defer_free(reaper);
            reaper = nullptr;
        }
        for (pa_stream *s : retiredStreams)
            pa_stream_unref(s);
        retiredStreams.clear();
        for (pa_context *c : retiredContexts) {
            pa_context_disconnect(c);
            pa_context_unref(c);
        }
        retiredContexts.clear();
    }

    static void reap(pa_mainloop_api *, pa_defer_event *, void *self) { static_cast<Private *>(self)->bury(); }

    void resolve(Result<void> result)
    {
        if (!promise)
            return;
        promise->addResult(std::move(result));
        promise->finish();
        promise.reset();
    }

    void failStart(BackendError error)
    {
        tearDown();
        resolve(std::move(error));
    }

    // The server or the source went away on its own while capturing.
    void lost(const QString &reason)
    {
        auto stopped = std::move(onStop);
        tearDown();
        if (stopped)
            stopped(BackendError::server(reason));
    }

    void ended(const QString &reasonWhileCapturing, BackendError errorWhileStarting)
    {
        if (state == State::Starting)
            failStart(std::move(errorWhileStarting));
        else if (state == State::Capturing)
            lost(reasonWhileCapturing);
    }

    static void contextState(pa_context *c, void *self)
    {
        auto *d = static_cast<Private *>(self);
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY:
            if (d->state == State::Starting) {
                if (pa_operation *op = pa_context_get_server_info(c, serverInfo, d))
                    pa_operation_unref(op);
                else
                    d->failStart(connectError(pa_context_errno(c)));
            }
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            d->ended(QStringLiteral("the sound server went away"), connectError(pa_context_errno(c)));
            break;
        default:
            break;
        }
    }

    // The lookups below answer only for the current run's connection: a reply to a retired one is
    // dropped.
    static void serverInfo(pa_context *c, const pa_server_info *info, void *self)
    {
        auto *d = static_cast<Private *>(self);
        if (c != d->context || d->state != State::Starting)
            return;
        if (!info) {
            d->failStart(connectError(pa_context_errno(c)));
            return;
        }
        pa_operation *op = nullptr;
        if (d->target == Target::DefaultSource) {
            if (info->default_source_name && *info->default_source_name)
                op = pa_context_get_source_info_by_name(c, info->default_source_name, sourceInfo, d);
        } else if (info->default_sink_name && *info->default_sink_name) {
            op = pa_context_get_sink_info_by_name(c, info->default_sink_name, sinkInfo, d);
        }
        if (!op) {
            d->failStart(d->noSourceError());
            return;
        }
        pa_operation_unref(op);
    }

    static void sinkInfo(pa_context *c, const pa_sink_info *info, int eol, void *self)
    {
        auto *d = static_cast<Private *>(self);
        Q_UNUSED(eol);
        if (c != d->context || d->state != State::Starting || d->sinkFound)
            return;
        if (!info) {
            // End of the list (or an error) without the sink: it vanished between the two queries.
            d->failStart(d->noSourceError());
            return;
        }
        d->sinkFound = true;
        pa_operation *op = info->monitor_source_name
                               ? pa_context_get_source_info_by_name(c, info->monitor_source_name, sourceInfo, d)
                               : nullptr;
        if (op)
            pa_operation_unref(op);
        else
            d->failStart(d->noSourceError());
    }

    static void sourceInfo(pa_context *c, const pa_source_info *info, int, void *self)
    {
        auto *d = static_cast<Private *>(self);
        if (c != d->context || d->state != State::Starting || d->sourceFound)
            return;
        // When no input device exists the server makes a sink monitor the default source; that
        // would hand the interviewer's audio over as the user's voice.
        const bool usable = info && pa_sample_spec_valid(&info->sample_spec) &&
                            (d->target != Target::DefaultSource || info->monitor_of_sink == PA_INVALID_INDEX);
        if (!usable) {
            d->failStart(d->noSourceError());
            return;
        }
        d->sourceFound = true;
        d->record(*info);
    }

    void record(const pa_source_info &source)
    {
        // Float samples at the source's own rate and channels: the server does no conversion, our
        // converter does the rest.
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, source.sample_spec.rate, source.sample_spec.channels};
        pa_channel_map map = source.channel_map;
        if (!pa_channel_map_compatible(&map, &spec))
            pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

        pa_proplist *props = clientProperties();
        pa_proplist_sets(props, PA_PROP_MEDIA_NAME, target == Target::DefaultSource ? "Microphone" : "System audio");
        stream = pa_stream_new_with_proplist(context, target == Target::DefaultSource ? "Microphone" : "System audio",
                                             &spec, &map, props);
        pa_proplist_free(props);
        if (!stream) {
            failStart(connectError(pa_context_errno(context)));
            return;
        }
        format = AudioFormat{AudioFormat::SampleType::Float32, double(spec.rate), int(spec.channels)};
        pa_stream_set_state_callback(stream, streamState, this);
        pa_stream_set_read_callback(stream, streamRead, this);

        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(std::lround(spec.rate * fragmentSeconds)) * uint32_t(pa_frame_size(&spec));
        fragmentBytes = attr.fragsize;
        pending.reserve(qsizetype(fragmentBytes) * 2);
        // Don't follow the server when it moves us elsewhere because the source vanished: a
        // microphone must not turn into some other source; the owner hears of the end instead.
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream, source.name, &attr, flags) < 0)
            failStart(recordError(pa_context_errno(context)));
    }

    static void streamState(pa_stream *s, void *self)
    {
        auto *d = static_cast<Private *>(self);
        switch (pa_stream_get_state(s)) {
        case PA_STREAM_READY:
            if (d->state == State::Starting) {
                if (d->timeout) {
                    d->loop->api()->time_free(d->timeout);
                    d->timeout = nullptr;
                }
                d->state = State::Capturing;
                d->loop->setPace(capturePace);
                d->resolve(Result<void>());
            }
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED: {
            const bool serverGone = !PA_CONTEXT_IS_GOOD(pa_context_get_state(d->context));
            d->ended(serverGone ? QStringLiteral("the sound server went away")
                                : QStringLiteral("the audio device went away"),
                     recordError(pa_context_errno(d->context)));
            break;
        }
        default:
            break;
        }
    }

    static void streamRead(pa_stream *s, size_t, void *self)
    {
        auto *d = static_cast<Private *>(self);
        while (pa_stream_readable_size(s) > 0) {
            const void *data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0)
                break;
            // A hole (no data) carries nothing; silence arrives as real zero samples.
            if (data)
                d->pending.append(static_cast<const char *>(data), qsizetype(bytes));
            pa_stream_drop(s);
        }
        // The server hands record data over in whatever pieces its source produces; each chunk
        // (and each message sent on) carries one fragment, about 85 ms.
        const auto frameBytes = qsizetype(d->format.bytesPerFrame());
        const qsizetype fragmentFrames = qsizetype(d->fragmentBytes) / frameBytes;
        qsizetype used = 0;
        while (d->state == State::Capturing && d->pending.size() - used >= fragmentFrames * frameBytes) {
            auto chunk = d->converter.convert(d->format, d->pending.constData() + used, quint32(fragmentFrames));
            used += fragmentFrames * frameBytes;
            if (!chunk || !d->onAudio)
                continue;
            // The callback may stop the capture, which clears onAudio and the pending data: the
            // copy keeps the running closure alive until it returns, and the loop ends.
            const std::function<void(const QByteArray &)> deliver = d->onAudio;
            deliver(*chunk);
        }
        if (d->state == State::Capturing)
            d->pending.remove(0, used);
    }

    static void startTimedOut(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self)
    {
        auto *d = static_cast<Private *>(self);
        if (d->state == State::Starting)
            d->failStart(BackendError::server(QStringLiteral("The sound server did not answer.")));
    }
};

PulseCapture::PulseCapture(Target target, const char *threadName) : d(std::make_unique<Private>())
{
    d->target = target;
    d->threadName = threadName;
}

PulseCapture::~PulseCapture()
{
    if (!d->loop)
        return;
    stop();
    d->loop->stop();
    d->bury();
    d->loop.reset();
}

QFuture<Result<void>> PulseCapture::start(std::function<void(const QByteArray &)> onAudio,
                                          std::function<void(std::optional<BackendError>)> onStop)
{
    if (!d->loop) {
        auto loop = std::make_unique<PulseThreadLoop>(d->threadName);
        if (!loop->start())
            return QtFuture::makeReadyFuture(Result<void>(connectError(PA_ERR_INTERNAL)));
        d->loop = std::move(loop);
    }

    d->loop->lock();
    if (d->state == Private::State::Capturing) {
        d->loop->unlock();
        return QtFuture::makeReadyFuture(Result<void>());
    }
    if (d->state == Private::State::Starting) {
        auto future = d->promise->future();
        d->loop->unlock();
        return future;
    }

    d->promise.emplace();
    d->promise->start();
    auto future = d->promise->future();
    d->onAudio = std::move(onAudio);
    d->onStop = std::move(onStop);
    d->state = Private::State::Starting;
    d->sinkFound = d->sourceFound = false;

    pa_mainloop_api *api = d->loop->api();
    d->context = newContext(api);
    if (!d->context) {
        d->failStart(connectError(PA_ERR_INTERNAL));
    } else {
        pa_context_set_state_callback(d->context, Private::contextState, d.get());
        // Never start a sound server of our own: no server means no capture.
        if (pa_context_connect(d->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            d->failStart(connectError(pa_context_errno(d->context)));
        else
            d->timeout =
                pa_context_rttime_new(d->context, pa_rtclock_now() + startTimeoutUsec, Private::startTimedOut, d.get());
    }
    d->loop->unlock();
    return future;
}

void PulseCapture::stop()
{
    if (!d->loop)
        return;
    // Our callbacks run on the loop's thread with its lock already held: taking it again there
    // would deadlock.
    const bool inCallback = d->loop->inThread();
    if (!inCallback)
        d->loop->lock();
    if (d->state == Private::State::Starting)
        d->failStart(BackendError::other(QStringLiteral("Capture was stopped before it started.")));
    else
        d->tearDown();
    // From another thread nothing of libpulse is on the stack, so free at once; called from one of
    // our callbacks, the reaper does it on the next loop iteration.
    if (!inCallback) {
        d->bury();
        d->loop->unlock();
    }
}

bool PulseCapture::serverAcceptsConnection(int timeoutMs)
{
    pa_mainloop *loop = pa_mainloop_new();
    if (!loop)
        return false;
    pa_context *context = newContext(pa_mainloop_get_api(loop));
    bool accepted = false;
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) {
                accepted = true;
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(state) || deadline.hasExpired())
                break;
            if (pa_mainloop_prepare(loop, int(qMin<qint64>(deadline.remainingTime(), 100)) * 1000) < 0 ||
                pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
                break;
        }
    }
    if (context) {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    pa_mainloop_free(loop);
    return accepted;
}
