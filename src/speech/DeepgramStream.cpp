#include "speech/DeepgramStream.h"

#include "common/HeaderValue.h"
#include "common/LogCategories.h"

#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QNetworkRequest>
#include <QRecursiveMutex>
#ifndef QT_NO_SSL
#include <QSslConfiguration>
#endif
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <mutex>

namespace {

using namespace std::chrono_literals;

constexpr auto keepAliveInterval = 4000ms;
constexpr qint64 keepAliveIdleMs = 3000; // keep-alive only after strictly more than this without audio
constexpr quint64 maxRetryDelay = 16;
// A politely closed socket waits this long for the service's close reply before it is cut.
constexpr auto closeGrace = 5000ms;

const QString keepAliveMessage = QStringLiteral(R"({"type":"KeepAlive"})");
const QString closeStreamMessage = QStringLiteral(R"({"type":"CloseStream"})");

QString reconnectingMessage()
{
    return QStringLiteral("Reconnecting to speech service\u2026");
}

QString trimSpacesAndTabs(const QString &text)
{
    const auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin);
}

// channel → alternatives (a non-empty array of objects) → first → transcript (a string), else "".
QString firstTranscript(const QJsonObject &message)
{
    const QJsonValue channel = message.value(QLatin1String("channel"));
    if (!channel.isObject())
        return {};
    const QJsonValue alternatives = channel.toObject().value(QLatin1String("alternatives"));
    if (!alternatives.isArray())
        return {};
    const QJsonArray list = alternatives.toArray();
    if (list.isEmpty() || !std::all_of(list.begin(), list.end(), [](const QJsonValue &v) { return v.isObject(); }))
        return {};
    const QJsonValue transcript = list.first().toObject().value(QLatin1String("transcript"));
    return transcript.isString() ? transcript.toString() : QString();
}

} // namespace

const char *const DeepgramStream::listenQuery =
    "model=nova-3&encoding=linear16&sample_rate=16000&channels=1&interim_results=true"
    "&smart_format=true&punctuate=true&endpointing=300&utterance_end_ms=1000&vad_events=true";

namespace {

// Audio kept while the connection is down or opening, per stream: 10 s of 16 kHz 16-bit mono.
constexpr qsizetype heldAudioLimit = 10 * 32000;

// Runs the worker's event loop and destroys the worker on its own thread when the loop ends.
// Work reaches the worker only through post(), which refuses once the loop may have returned:
// the loop's last event closes the mailbox under its lock, and after it nothing is queued.
class NetworkThread : public QThread {
public:
    QObject *worker = nullptr;

    template <typename Work> bool post(Work &&work)
    {
        QMutexLocker locker(&m_mailboxLock);
        if (!m_accepting)
            return false;
        QMetaObject::invokeMethod(worker, std::forward<Work>(work), Qt::QueuedConnection);
        return true;
    }

    // On the worker's thread: the last work the loop runs.
    void closeMailboxAndQuit()
    {
        closeMailbox();
        quit();
    }

protected:
    void run() override
    {
        exec();
        closeMailbox();
        delete worker;
        worker = nullptr;
    }

private:
    void closeMailbox()
    {
        QMutexLocker locker(&m_mailboxLock);
        m_accepting = false;
    }

    QMutex m_mailboxLock;
    bool m_accepting = true; // guarded by m_mailboxLock
};

} // namespace

struct DeepgramStream::Private {
    QMutex lock;
    bool isOpen = false; // guarded by lock: audio goes out only while it is true
    // Guarded by lock: audio sent while started but not open, oldest first, sent on at the next
    // open. At most heldAudioLimit bytes; the oldest chunks give way.
    std::deque<QByteArray> held;
    qsizetype heldBytes = 0;

    // Held while an event is delivered, and by stop() while it sets `stopped`: once stop() has
    // returned, no onEvent call is running or starts. Recursive, for a stop() from onEvent.
    QRecursiveMutex deliveryLock;
    std::atomic<bool> stopped{true}; // until start(); set by stop() on the owner's thread, silences events at once
    std::atomic<quint64> retryDelay{1};
    std::atomic<qint64> retryUnitMs{1000};
    std::atomic<qint64> handshakeTimeoutMs{60000};
    QString language = QString::fromLatin1(defaultLanguage); // guarded by lock

    NetworkThread thread;
    Worker *worker = nullptr;

    // From the owner's thread: no event and no audio from now on, before the worker hears of it.
    void silence()
    {
        {
            QMutexLocker delivering(&deliveryLock);
            stopped = true;
        }
        QMutexLocker locker(&lock);
        isOpen = false;
        held.clear();
        heldBytes = 0;
    }

    // With lock held.
    void hold(const QByteArray &chunk)
    {
        held.push_back(chunk);
        heldBytes += chunk.size();
        while (heldBytes > heldAudioLimit && !held.empty()) {
            heldBytes -= held.front().size();
            held.pop_front();
        }
    }
};

// Everything that touches the network lives on the stream's own thread, in this object.
class DeepgramStream::Worker : public QObject {
public:
    Worker(DeepgramStream *stream, TokenProvider tokenProvider, QUrl serviceBase)
        : q(stream), d(stream->d.get()), m_tokenProvider(std::move(tokenProvider)), m_base(std::move(serviceBase)),
          m_keepAlive(new QTimer(this)), m_retryTimer(new QTimer(this)), m_handshakeTimer(new QTimer(this))
    {
        m_lastAudio.start();
        m_keepAlive->setInterval(keepAliveInterval);
        connect(m_keepAlive, &QTimer::timeout, this, &Worker::keepAliveTick);
        m_retryTimer->setSingleShot(true);
        m_retryTimer->setTimerType(Qt::PreciseTimer);
        connect(m_retryTimer, &QTimer::timeout, this, &Worker::retryDue);
        m_handshakeTimer->setSingleShot(true);
        connect(m_handshakeTimer, &QTimer::timeout, this, [this] {
            if (m_socket)
                connectionFailed(m_socket);
        });
    }

    void start()
    {
        m_stopped = false;
        // A restart replaces whatever attempt was under way.
        m_retryTimer->stop();
        dropTokenWatcher();
        connectAttempt();
    }

    void stop()
    {
        m_stopped = true;
        m_keepAlive->stop();
        m_retryTimer->stop();
        m_handshakeTimer->stop();
        dropTokenWatcher();
        setOpen(false);
        if (QWebSocket *s = std::exchange(m_socket, nullptr))
            retire(s, true);
    }

    void sendAudio(const QByteArray &chunk)
    {
        if (m_stopped || !m_open || !m_socket)
            return;
        m_lastAudio.restart();
        m_socket->sendBinaryMessage(chunk);
    }

    // Quits the thread once every event posted before it has run (so a stop() just before
    // destruction still closes politely).
    void finish() { d->thread.closeMailboxAndQuit(); }

private:
    void connectAttempt()
    {
        if (m_stopped)
            return;
        if (!m_tokenProvider) {
            tokenFailed(std::nullopt);
            return;
        }
        auto *watcher = new QFutureWatcher<Result<SpeechGrant>>(this);
        m_tokenWatcher = watcher;
        connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] { tokenArrived(watcher); });
        watcher->setFuture(m_tokenProvider());
    }

    void dropTokenWatcher()
    {
        if (m_tokenWatcher) {
            m_tokenWatcher->disconnect(this);
            m_tokenWatcher->deleteLater();
            m_tokenWatcher = nullptr;
        }
    }

    void tokenArrived(QFutureWatcher<Result<SpeechGrant>> *watcher)
    {
        if (watcher != m_tokenWatcher)
            return;
        m_tokenWatcher = nullptr;
        watcher->deleteLater();
        // A stop() while the token was on its way abandons the attempt.
        if (m_stopped)
            return;
        const QFuture<Result<SpeechGrant>> future = watcher->future();
        if (future.isCanceled() || future.resultCount() == 0) {
            tokenFailed(std::nullopt);
            return;
        }
        const Result<SpeechGrant> result = future.result();
        if (!result.ok()) {
            tokenFailed(result.error());
            return;
        }
        openSocket(result.value());
    }

    // `error` is none when the provider gave no answer at all; that is retried like a network error.
    void tokenFailed(const std::optional<BackendError> &error)
    {
        qCInfo(lcSpeech).noquote() << "no speech token:" << (error ? error->errorDescription() : QStringLiteral("no answer"));
        q->deliver(Event::failed(error ? error->errorDescription() : reconnectingMessage(), error));
        if (error && (error->kind() == BackendError::Kind::Server || error->kind() == BackendError::Kind::SignedOut))
            return; // the user has to act; stay idle
        scheduleRetry();
    }

    void openSocket(const SpeechGrant &grant)
    {
        const QByteArray authorization = "Bearer " + grant.token.toUtf8();
        if (QWebSocket *old = std::exchange(m_socket, nullptr))
            retire(old, false);
        setOpen(false);
        if (!HeaderValue::isSafe(authorization)) {
            // A token that would break the request line-up is never put on the wire.
            q->deliver(Event::failed(reconnectingMessage()));
            scheduleRetry();
            return;
        }

        QString language;
        {
            QMutexLocker locker(&d->lock);
            language = d->language;
        }
        if (grant.languages && !grant.languages->contains(language) && language != QLatin1String(defaultLanguage)) {
            q->deliver(Event::languageUnavailable(language));
            language = QString::fromLatin1(defaultLanguage);
        }
        QNetworkRequest request(listenURL(grant.serviceBase.isEmpty() ? m_base : grant.serviceBase, language));
        request.setRawHeader("Authorization", authorization);
        auto *s = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
        m_socket = s;
        connect(s, &QWebSocket::connected, this, [this, s] { opened(s); });
        connect(s, &QWebSocket::textMessageReceived, this, [this, s](const QString &text) { received(s, text); });
        connect(s, &QWebSocket::disconnected, this, [this, s] { connectionFailed(s); });
        connect(s, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                [this, s](QAbstractSocket::SocketError) { connectionFailed(s); });
        m_handshakeTimer->start(std::chrono::milliseconds(d->handshakeTimeoutMs.load()));
        m_keepAlive->start();
        s->open(request);
    }

    void opened(QWebSocket *s)
    {
        if (s != m_socket)
            return;
        m_handshakeTimer->stop();
        setOpen(true);
        d->retryDelay = 1;
        qCInfo(lcSpeech).noquote() << "speech stream connected to" << m_base.host();
        q->deliver(Event::connected());
    }

    void received(QWebSocket *s, const QString &text)
    {
        if (s != m_socket)
            return;
        if (const std::optional<Event> event = handle(text.toUtf8()))
            q->deliver(*event);
    }

    void connectionFailed(QWebSocket *s)
    {
        // Completions of a replaced or stopped socket have no effect; a socket fails only once.
        if (s != m_socket)
            return;
        m_socket = nullptr;
        qCInfo(lcSpeech) << "speech stream closed:" << s->closeCode() << s->errorString();
        retire(s, false);
        m_handshakeTimer->stop();
        m_keepAlive->stop();
        setOpen(false);
        if (m_stopped)
            return;
        q->deliver(Event::failed(reconnectingMessage()));
        scheduleRetry();
    }

    void scheduleRetry()
    {
        if (m_stopped)
            return;
        const qint64 wait = qint64(d->retryDelay.load()) * d->retryUnitMs.load();
        qCDebug(lcSpeech) << "speech stream retries in" << wait << "ms";
        m_retryTimer->start(std::chrono::milliseconds(std::clamp<qint64>(wait, 0, INT_MAX)));
    }

    void retryDue()
    {
        d->retryDelay = std::min(d->retryDelay.load() * 2, maxRetryDelay);
        connectAttempt();
    }

    void keepAliveTick()
    {
        if (m_lastAudio.elapsed() > keepAliveIdleMs && m_socket && m_socket->state() == QAbstractSocket::ConnectedState)
            m_socket->sendTextMessage(keepAliveMessage);
    }

    // Detaches a socket from the stream. A polite retire says goodbye and lets the close
    // handshake finish so the close frame is not cut off.
    void retire(QWebSocket *s, bool polite)
    {
        s->disconnect(this);
        if (polite && s->state() == QAbstractSocket::ConnectedState) {
            s->sendTextMessage(closeStreamMessage);
            s->close(QWebSocketProtocol::CloseCodeNormal, QString());
            connect(s, &QWebSocket::disconnected, s, &QObject::deleteLater);
            QTimer::singleShot(closeGrace, s, [s] {
                s->abort();
                s->deleteLater();
            });
        } else {
            s->abort();
            s->deleteLater();
        }
    }

    void setOpen(bool open)
    {
        m_open = open;
        std::deque<QByteArray> held;
        {
            QMutexLocker locker(&d->lock);
            // stop() may have run on the owner's thread meanwhile: it wins.
            d->isOpen = open && !d->stopped.load();
            if (d->isOpen) {
                held.swap(d->held);
                d->heldBytes = 0;
            }
        }
        // What was held goes out first: audio sent from now on is queued behind this call.
        for (const QByteArray &chunk : held)
            sendAudio(chunk);
    }

    DeepgramStream *const q;
    DeepgramStream::Private *const d;
    const TokenProvider m_tokenProvider;
    const QUrl m_base;

    bool m_stopped = false; // this thread's view; the owner's stop() flag lives in Private
    bool m_open = false;
    QWebSocket *m_socket = nullptr;
    QFutureWatcher<Result<SpeechGrant>> *m_tokenWatcher = nullptr;
    QTimer *const m_keepAlive;
    QTimer *const m_retryTimer;
    QTimer *const m_handshakeTimer;
    QElapsedTimer m_lastAudio;
};

DeepgramStream::DeepgramStream(QString label, TokenProvider tokenProvider, QUrl serviceBase, QObject *parent)
    : QObject(parent), m_label(std::move(label)), d(std::make_unique<Private>())
{
#ifndef QT_NO_SSL
    // Every socket reads the TLS defaults. Loading the TLS library here, once, on the long-lived
    // owner's thread keeps its per-thread state (random generators) off the network threads,
    // whose thread-exit cleanup could otherwise still be running when the process ends.
    static std::once_flag tlsLoaded;
    std::call_once(tlsLoaded, [] { QSslConfiguration::defaultConfiguration(); });
#endif
    d->worker = new Worker(this, std::move(tokenProvider), std::move(serviceBase));
    d->thread.worker = d->worker;
    d->thread.setObjectName(QStringLiteral("speech: ") + m_label);
    d->worker->moveToThread(&d->thread);
    d->thread.start();
}

DeepgramStream::~DeepgramStream()
{
    Q_ASSERT_X(QThread::currentThread() != &d->thread, "DeepgramStream", "destroyed from its own network thread");
    d->silence();
    Worker *worker = d->worker;
    d->thread.post([worker] { worker->finish(); });
    d->thread.wait();
}

void DeepgramStream::start()
{
    d->stopped = false;
    Worker *worker = d->worker;
    d->thread.post([worker] { worker->start(); });
}

void DeepgramStream::send(const QByteArray &chunk)
{
    {
        QMutexLocker locker(&d->lock);
        if (!d->isOpen) {
            // Down or opening: kept for the next connection. Stopped: dropped.
            if (!d->stopped.load())
                d->hold(chunk);
            return;
        }
    }
    // The chunk is implicitly shared: posting it copies a reference, not the audio.
    Worker *worker = d->worker;
    d->thread.post([worker, chunk] { worker->sendAudio(chunk); });
}

void DeepgramStream::stop()
{
    d->silence();
    Worker *worker = d->worker;
    d->thread.post([worker] { worker->stop(); });
}

void DeepgramStream::deliver(const Event &event)
{
    QMutexLocker delivering(&d->deliveryLock);
    if (d->stopped.load())
        return;
    if (onEvent)
        onEvent(event);
}

quint64 DeepgramStream::retryDelay() const
{
    return d->retryDelay.load();
}

void DeepgramStream::setRetryUnit(std::chrono::milliseconds unit)
{
    d->retryUnitMs = std::max<qint64>(unit.count(), 0);
}

std::chrono::milliseconds DeepgramStream::retryUnit() const
{
    return std::chrono::milliseconds(d->retryUnitMs.load());
}

void DeepgramStream::setHandshakeTimeout(std::chrono::milliseconds timeout)
{
    d->handshakeTimeoutMs = std::clamp<qint64>(timeout.count(), 0, INT_MAX);
}

void DeepgramStream::setLanguage(const QString &code)
{
    QMutexLocker locker(&d->lock);
    d->language = code;
}

QString DeepgramStream::language() const
{
    QMutexLocker locker(&d->lock);
    return d->language;
}

QUrl DeepgramStream::defaultServiceBase()
{
    const QUrl fallback(QStringLiteral("wss://api.deepgram.com"));
    const QString configured = qEnvironmentVariable("TOVRIN_SPEECH_URL");
    if (configured.isEmpty())
        return fallback;
    const QUrl url(configured, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("ws") && scheme != QLatin1String("wss")))
        return fallback;
    QUrl base;
    base.setScheme(scheme);
    base.setHost(url.host());
    base.setPort(url.port());
    return base;
}

QUrl DeepgramStream::listenURL(const QUrl &serviceBase, const QString &language)
{
    QUrl url;
    url.setScheme(serviceBase.scheme());
    url.setHost(serviceBase.host());
    url.setPort(serviceBase.port());
    url.setPath(QStringLiteral("/v1/listen"));
    QString query = QString::fromLatin1(listenQuery);
    if (!language.isEmpty() && language != QLatin1String(defaultLanguage))
        query += QStringLiteral("&language=") + QString::fromLatin1(QUrl::toPercentEncoding(language));
    url.setQuery(query, QUrl::StrictMode);
    return url;
}

std::optional<DeepgramStream::Event> DeepgramStream::handle(QByteArrayView message)
{
    QJsonParseError error{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(message.data(), message.size()), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();
    const QJsonValue type = root.value(QLatin1String("type"));
    if (!type.isString())
        return std::nullopt;
    if (type.toString() == QLatin1String("UtteranceEnd"))
        return Event::utteranceEnd();
    if (type.toString() != QLatin1String("Results"))
        return std::nullopt;

    QString transcript = trimSpacesAndTabs(firstTranscript(root));
    const bool isFinal = root.value(QLatin1String("is_final")).toBool(false);
    const bool speechFinal = root.value(QLatin1String("speech_final")).toBool(false);
    if (isFinal)
        return Event::final(std::move(transcript), speechFinal);
    if (!transcript.isEmpty())
        return Event::interim(std::move(transcript));
    return std::nullopt;
}
