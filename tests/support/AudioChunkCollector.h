#pragma once

#include "audio/AudioSource.h"
#include "common/BackendError.h"

#include <QByteArray>
#include <QList>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Gathers what a capture hands out, from whatever thread it calls on. The callbacks share the
// state, so they stay valid even if the capture outlives the collector.
class AudioChunkCollector {
public:
    std::function<void(const QByteArray &)> audioSink() const;
    std::function<void(std::optional<BackendError>)> stopSink() const;
    std::function<void(AudioSourceStatus)> statusSink() const;

    int chunkCount() const;
    QList<QByteArray> chunks() const;
    // The samples of the last `seconds` of audio received.
    std::vector<qint16> lastSamples(double seconds) const;
    // Every chunk came on one thread, and not on the one that asks.
    bool deliveredOnOneOtherThread() const;

    int stopCount() const;
    std::optional<BackendError> stopError() const;
    // Every status told, in order.
    QList<AudioSourceStatus> statuses() const;

    void clear();

private:
    struct State {
        mutable std::mutex mutex;
        QList<QByteArray> chunks;
        std::vector<std::thread::id> threads;
        int stops = 0;
        std::optional<BackendError> stopError;
        QList<AudioSourceStatus> statuses;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};
