#include "support/AudioChunkCollector.h"

#include "support/AudioSignal.h"

#include <algorithm>

std::function<void(const QByteArray &)> AudioChunkCollector::audioSink() const
{
    return [state = m_state](const QByteArray &chunk) {
        std::lock_guard lock(state->mutex);
        state->chunks.append(chunk);
        if (std::find(state->threads.begin(), state->threads.end(), std::this_thread::get_id()) == state->threads.end())
            state->threads.push_back(std::this_thread::get_id());
    };
}

std::function<void(std::optional<BackendError>)> AudioChunkCollector::stopSink() const
{
    return [state = m_state](std::optional<BackendError> error) {
        std::lock_guard lock(state->mutex);
        ++state->stops;
        state->stopError = std::move(error);
    };
}

std::function<void(AudioSourceStatus)> AudioChunkCollector::statusSink() const
{
    return [state = m_state](AudioSourceStatus status) {
        std::lock_guard lock(state->mutex);
        state->statuses.append(status);
    };
}

QList<AudioSourceStatus> AudioChunkCollector::statuses() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->statuses;
}

int AudioChunkCollector::chunkCount() const
{
    std::lock_guard lock(m_state->mutex);
    return int(m_state->chunks.size());
}

QList<QByteArray> AudioChunkCollector::chunks() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->chunks;
}

std::vector<qint16> AudioChunkCollector::lastSamples(double seconds) const
{
    const qsizetype wanted = qsizetype(seconds * 16000) * 2;
    QByteArray tail;
    {
        std::lock_guard lock(m_state->mutex);
        for (qsizetype i = m_state->chunks.size() - 1; i >= 0 && tail.size() < wanted; --i)
            tail.prepend(m_state->chunks[i]);
    }
    return AudioSignal::samples(tail.right(wanted));
}

bool AudioChunkCollector::deliveredOnOneOtherThread() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->threads.size() == 1 && m_state->threads.front() != std::this_thread::get_id();
}

int AudioChunkCollector::stopCount() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->stops;
}

std::optional<BackendError> AudioChunkCollector::stopError() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->stopError;
}

void AudioChunkCollector::clear()
{
    std::lock_guard lock(m_state->mutex);
    m_state->chunks.clear();
}
