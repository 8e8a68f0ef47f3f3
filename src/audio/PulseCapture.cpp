#include "audio/PulseCapture.h"

#include "audio/PCMConverter.h"
#include "audio/PulseThreadLoop.h"
#include "audio/SoundServer.h"

#include <QPromise>

#include <pulse/pulseaudio.h>

#include <cmath>
#include <vector>

namespace {

// About 85 ms per fragment: 4096 frames at 48 kHz, scaled to the source's rate. Without asking,
// the server hands record data over in blocks of about two seconds.
constexpr double fragmentSeconds = 4096.0 / 48000.0;
// A server that takes a connection but never answers must not leave start() pending for ever.
constexpr pa_usec_t startTimeoutUsec = 10 * PA_USEC_PER_SEC;
// A stream the server ended without any change in its devices is opened again after this long.
constexpr pa_usec_t reopenAfterUsec = 500 * PA_USEC_PER_MSEC;

BackendError recordError(int error)
{
    return BackendError::soundServer(
        QStringLiteral("Can't record from the sound server: %1.").arg(QString::fromUtf8(pa_strerror(error))));
}

timeval after(pa_usec_t usec)
{
    timeval when;
    pa_timeval_add(pa_gettimeofday(&when), usec);
    return when;
}

} // namespace

struct PulseCapture::Private {
    enum class State { Idle, Starting, Capturing };

    std::shared_ptr<SoundServer> server;
    DeviceChoice::Purpose purpose;
    int listener = 0;

    // Everything below is guarded by the loop's lock.
    State state = State::Idle;
    QString chosen;
    pa_stream *stream = nullptr;
    QString streamSource;
    bool standIn = false;
    bool awaitingFlow = false; // a recovery is told once audio arrives again
    pa_time_event *timeout = nullptr;
    pa_time_event *reopen = nullptr;
    bool pacing = false;
    std::optional<QPromise<Result<void>>> promise;
    std::function<void(const QByteArray &)> onAudio;
    std::function<void(std::optional<BackendError>)> onStop;
    std::function<void(AudioSourceStatus)> onStatus;
    AudioSourceStatus reported;
    size_t fragmentBytes = 0;
    std::vector<char> pending; // record data not yet handed on, less than one fragment
    AudioFormat format;
    PCMConverter converter; // lives as long as the object: its state runs on from one run to the next

    pa_mainloop_api *api() { return server->loop().api(); }

    BackendError noSourceError() const
    {
        return BackendError::soundServer(purpose == DeviceChoice::Purpose::Microphone
                                             ? QStringLiteral("No microphone found.")
                                             : QStringLiteral("No audio output found to capture audio from."));
    }

    void freeTimer(pa_time_event *&timer)
    {
        if (timer) {
            api()->time_free(timer);
            timer = nullptr;
        }
    }

    void dropStream()
    {
        if (stream) {
            server->retire(stream);
            stream = nullptr;
        }
        streamSource.clear();
        pending.clear();
    }

    // Ends this run: from here on no callback of it reaches us.
    void tearDown()
    {
        freeTimer(timeout);
        freeTimer(reopen);
        dropStream();
        onAudio = nullptr;
        onStop = nullptr;
        onStatus = nullptr;
        if (pacing)
            server->releasePace();
        pacing = false;
        state = State::Idle;
    }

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

    void report(AudioSourceStatus status)
    {
        if (status == reported)
            return;
        reported = status;
        if (onStatus) {
            const auto tell = onStatus; // may stop the capture, which clears onStatus
            tell(status);
        }
    }

    // Brings the stream in line with the server's state: the heart of following devices.
    void follow(const SoundServerState &s)
    {
        if (state == State::Idle)
            return;
        if (!s.connected) {
            if (state == State::Starting) {
                if (s.answered && !s.connecting)
                    failStart(server->connectionError());
                return;
            }
            dropStream();
            awaitingFlow = true;
            report({AudioSourceStatus::State::Connecting, false});
            return;
        }
        const auto choice = DeviceChoice::choose(s, purpose, chosen);
        if (state == State::Starting) {
            if (!choice)
                failStart(noSourceError());
            else if (!stream)
                open(s, *choice);
            return;
        }
        if (!choice) {
            dropStream();
            awaitingFlow = true;
            report({AudioSourceStatus::State::NoDevice, false});
            return;
        }
        standIn = choice->standIn;
        if (stream && streamSource == choice->source) {
            if (!awaitingFlow)
                report({AudioSourceStatus::State::Flowing, standIn});
            return;
        }
        dropStream();
        awaitingFlow = true;
        open(s, *choice);
    }

    void open(const SoundServerState &s, const DeviceChoice::Choice &choice)
    {
        const SoundServerState::Source *source = s.source(choice.source);
        pa_context *context = server->context();
        if (!source || !context)
            return;
        standIn = choice.standIn;
        // Float samples at the source's own rate and channels: the server does no conversion, our
        // converter does the rest.
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, source->sampleRate, uint8_t(source->channels)};
        pa_channel_map map;
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        const bool mic = purpose == DeviceChoice::Purpose::Microphone;
        pa_proplist *props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tovrin");
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "tovrin");
        pa_proplist_sets(props, PA_PROP_MEDIA_NAME, mic ? "Microphone" : "System audio");
        stream = pa_stream_new_with_proplist(context, mic ? "Microphone" : "System audio", &spec, &map, props);
        pa_proplist_free(props);
        if (!stream) {
            failRecording(recordError(pa_context_errno(context)));
            return;
        }
        streamSource = source->name;
        format = AudioFormat{AudioFormat::SampleType::Float32, double(spec.rate), int(spec.channels)};
        pending.clear();
        pa_stream_set_state_callback(stream, streamState, this);
        pa_stream_set_read_callback(stream, streamRead, this);

        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(std::lround(spec.rate * fragmentSeconds)) * uint32_t(pa_frame_size(&spec));
        fragmentBytes = attr.fragsize;
        pending.reserve(fragmentBytes);
        // The server must not move the stream on its own when the source vanishes (a microphone
        // would turn into whatever it picks, a monitor even): follow() picks the next one.
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream, source->name.toUtf8().constData(), &attr, flags) < 0)
            failRecording(recordError(pa_context_errno(context)));
    }

    // The server refused a stream outright.
    void failRecording(BackendError error)
    {
        if (state == State::Starting) {
            failStart(std::move(error));
            return;
        }
        auto stopped = std::move(onStop);
        tearDown();
        if (stopped)
            stopped(std::move(error));
    }

    static void streamState(pa_stream *s, void *self)
    {
        auto *d = static_cast<Private *>(self);
        if (s != d->stream)
            return;
        switch (pa_stream_get_state(s)) {
        case PA_STREAM_READY:
            if (d->state == State::Starting) {
                d->freeTimer(d->timeout);
                d->state = State::Capturing;
                d->awaitingFlow = false;
                d->reported = AudioSourceStatus{};
                d->server->holdPace();
                d->pacing = true;
                d->resolve(Result<void>());
                if (d->standIn)
                    d->report({AudioSourceStatus::State::Flowing, true});
                // The devices may have changed while the stream was being set up.
                d->follow(d->server->currentState());
            }
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            if (d->state == State::Starting) {
                d->failStart(recordError(pa_context_errno(pa_stream_get_context(s))));
                break;
            }
            // Usually the device went and the server's events follow at once, or the server went;
            // otherwise look again in a moment.
            d->dropStream();
            d->awaitingFlow = true;
            if (!d->reopen) {
                const timeval when = after(reopenAfterUsec);
                d->reopen = d->api()->time_new(d->api(), &when, reopenNow, d);
            }
            break;
        default:
            break;
        }
    }

    static void reopenNow(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self)
    {
        auto *d = static_cast<Private *>(self);
        d->freeTimer(d->reopen);
        d->follow(d->server->currentState());
    }

    // Hands on one fragment; false once the callback stopped the capture.
    bool deliver(const char *data, quint32 frames)
    {
        auto chunk = converter.convert(format, data, frames);
        if (!chunk || !onAudio)
            return state == State::Capturing;
        if (awaitingFlow) {
            awaitingFlow = false;
            report({AudioSourceStatus::State::Flowing, standIn});
            if (state != State::Capturing)
                return false;
        }
        // The callback may stop the capture, which clears onAudio: the copy keeps the running
        // closure alive until it returns.
        const std::function<void(const QByteArray &)> handOn = onAudio;
        handOn(*chunk);
        return state == State::Capturing;
    }

    // Converts straight from the server's buffer; only a fragment's remainder is copied, to wait
    // for the rest.
    bool consume(const char *data, size_t bytes)
    {
        const auto fragmentFrames = quint32(fragmentBytes / size_t(format.bytesPerFrame()));
        if (!pending.empty()) {
            const size_t take = std::min(bytes, fragmentBytes - pending.size());
            pending.insert(pending.end(), data, data + take);
            data += take;
            bytes -= take;
            if (pending.size() < fragmentBytes)
                return true;
            const bool goOn = deliver(pending.data(), fragmentFrames);
            pending.clear();
            if (!goOn)
                return false;
        }
        for (; bytes >= fragmentBytes; data += fragmentBytes, bytes -= fragmentBytes)
            if (!deliver(data, fragmentFrames))
                return false;
        pending.insert(pending.end(), data, data + bytes);
        return true;
    }

    static void streamRead(pa_stream *s, size_t, void *self)
    {
        auto *d = static_cast<Private *>(self);
        // Peeked until empty, without asking how much is readable first: every libpulse call
        // costs a system call of its own (its check for a fork), and pieces come a few ms apart.
        while (d->state == State::Capturing && s == d->stream) {
            const void *data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0)
                break; // nothing (more) to read: nothing to drop either
            // A hole (no data) carries nothing; silence arrives as real zero samples.
            const bool goOn = !data || d->consume(static_cast<const char *>(data), bytes);
            pa_stream_drop(s);
            if (!goOn)
                break;
        }
    }

    static void startTimedOut(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self)
    {
        auto *d = static_cast<Private *>(self);
        d->freeTimer(d->timeout);
        if (d->state == State::Starting)
            d->failStart(BackendError::soundServer(QStringLiteral("The sound server did not answer.")));
    }
};

PulseCapture::PulseCapture(std::shared_ptr<SoundServer> server, DeviceChoice::Purpose purpose)
    : d(std::make_unique<Private>())
{
    d->server = std::move(server);
    d->purpose = purpose;
    d->server->loop().lock();
    d->listener = d->server->addListener([p = d.get()](const SoundServerState &s) { p->follow(s); });
    d->server->loop().unlock();
}

PulseCapture::~PulseCapture()
{
    stop();
    d->server->loop().lock();
    d->server->removeListener(d->listener);
    d->server->loop().unlock();
}

QFuture<Result<void>> PulseCapture::start(std::function<void(const QByteArray &)> onAudio,
                                          std::function<void(std::optional<BackendError>)> onStop,
                                          std::function<void(AudioSourceStatus)> onStatus)
{
    PulseThreadLoop &loop = d->server->loop();
    loop.lock();
    if (d->state == Private::State::Capturing) {
        loop.unlock();
        return QtFuture::makeReadyFuture(Result<void>());
    }
    if (d->state == Private::State::Starting) {
        auto future = d->promise->future();
        loop.unlock();
        return future;
    }

    d->promise.emplace();
    d->promise->start();
    auto future = d->promise->future();
    d->onAudio = std::move(onAudio);
    d->onStop = std::move(onStop);
    d->onStatus = std::move(onStatus);
    d->state = Private::State::Starting;
    const timeval deadline = after(startTimeoutUsec);
    d->timeout = d->api()->time_new(d->api(), &deadline, Private::startTimedOut, d.get());
    // A server that went away a moment ago is tried again at once rather than after its delay.
    d->server->connectNowLocked();
    d->follow(d->server->currentState());
    loop.unlock();
    return future;
}

void PulseCapture::stop()
{
    PulseThreadLoop &loop = d->server->loop();
    // Our callbacks run on the loop's thread with its lock already held: taking it again there
    // would deadlock.
    const bool inCallback = loop.inThread();
    if (!inCallback)
        loop.lock();
    if (d->state == Private::State::Starting)
        d->failStart(BackendError::other(QStringLiteral("Capture was stopped before it started.")));
    else if (d->state == Private::State::Capturing)
        d->tearDown();
    // From another thread nothing of libpulse is on the stack, so free at once; called from one of
    // our callbacks, the reaper does it on the next loop iteration.
    if (!inCallback) {
        d->server->bury();
        loop.unlock();
    }
}

void PulseCapture::setChosenDevice(const QString &name)
{
    PulseThreadLoop &loop = d->server->loop();
    loop.lock();
    if (d->chosen != name) {
        d->chosen = name;
        d->follow(d->server->currentState());
    }
    loop.unlock();
}
