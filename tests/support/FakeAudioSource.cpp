#include "support/FakeAudioSource.h"

#include <QPromise>
#include <QThread>

#include <functional>
#include <mutex>

struct FakeAudioSource::Private {
    QThread thread;
    QObject *worker = new QObject; // lives on `thread`; work is posted to it
    // Held while a chunk is handed over, so that after stop() returns no delivery starts.
    std::mutex deliveryLock;
    std::mutex resultLock;
    Result<void> startResult;
    // The callbacks of the current run, copied at start() as a real capture does, so the owner may
    // set the fields for its next run while this one still delivers. Guarded by deliveryLock.
    std::function<void(const QByteArray &)> runAudio;
    std::function<void(std::optional<BackendError>)> runStop;
    std::function<void(AudioSourceStatus)> runStatus;
    QString chosen; // guarded by resultLock

    template <typename Work> void post(Work &&work)
    {
        QMetaObject::invokeMethod(worker, std::forward<Work>(work), Qt::QueuedConnection);
    }
};

FakeAudioSource::FakeAudioSource() : d(std::make_unique<Private>())
{
    d->thread.setObjectName(QStringLiteral("fake-capture"));
    d->worker->moveToThread(&d->thread);
    d->thread.start();
}

FakeAudioSource::~FakeAudioSource()
{
    // Work already posted runs first; the worker is destroyed on its own thread.
    d->post([worker = d->worker] {
        delete worker;
        QThread::currentThread()->quit();
    });
    d->thread.wait();
}

void FakeAudioSource::setStartResult(Result<void> result)
{
    std::lock_guard guard(d->resultLock);
    d->startResult = std::move(result);
}

QFuture<Result<void>> FakeAudioSource::start()
{
    ++m_starts;
    {
        std::lock_guard guard(d->deliveryLock);
        d->runAudio = onAudio;
        d->runStop = onStop;
        d->runStatus = onStatus;
    }
    auto promise = std::make_shared<QPromise<Result<void>>>();
    promise->start();
    QFuture<Result<void>> future = promise->future();
    d->post([this, promise] {
        Result<void> result = [this] {
            std::lock_guard guard(d->resultLock);
            return d->startResult;
        }();
        {
            std::lock_guard guard(d->deliveryLock);
            m_capturing = result.ok();
        }
        promise->addResult(std::move(result));
        promise->finish();
    });
    return future;
}

void FakeAudioSource::stop()
{
    std::lock_guard guard(d->deliveryLock);
    m_capturing = false;
}

QFuture<void> FakeAudioSource::deliver(QByteArray chunk, int times)
{
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    d->post([this, promise, chunk = std::move(chunk), times] {
        for (int i = 0; i < times; ++i) {
            std::lock_guard guard(d->deliveryLock);
            if (m_capturing && d->runAudio)
                d->runAudio(chunk);
        }
        promise->finish();
    });
    return future;
}

QFuture<void> FakeAudioSource::stopByItself(std::optional<BackendError> error)
{
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    d->post([this, promise, error = std::move(error)] {
        std::function<void(std::optional<BackendError>)> stopped;
        {
            std::lock_guard guard(d->deliveryLock);
            m_capturing = false;
            stopped = d->runStop;
        }
        if (stopped)
            stopped(error);
        promise->finish();
    });
    return future;
}

QFuture<void> FakeAudioSource::tellStatus(AudioSourceStatus status)
{
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    d->post([this, promise, status] {
        std::function<void(AudioSourceStatus)> tell;
        {
            std::lock_guard guard(d->deliveryLock);
            tell = d->runStatus;
        }
        if (tell)
            tell(status);
        promise->finish();
    });
    return future;
}

void FakeAudioSource::setChosenDevice(const QString &name)
{
    std::lock_guard guard(d->resultLock);
    d->chosen = name;
}

QString FakeAudioSource::chosenDevice() const
{
    std::lock_guard guard(d->resultLock);
    return d->chosen;
}
