#include "support/FakeAudioSource.h"

#include <QPromise>
#include <QThread>

#include <mutex>

struct FakeAudioSource::Private {
    QThread thread;
    QObject *worker = new QObject; // lives on `thread`; work is posted to it
    // Held while a chunk is handed over, so that after stop() returns no delivery starts.
    std::mutex deliveryLock;
    std::mutex resultLock;
    Result<void> startResult;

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
            if (m_capturing && onAudio)
                onAudio(chunk);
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
        {
            std::lock_guard guard(d->deliveryLock);
            m_capturing = false;
        }
        if (onStop)
            onStop(error);
        promise->finish();
    });
    return future;
}
