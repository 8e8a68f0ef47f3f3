#pragma once

#include "audio/AudioSource.h"

#include <QFuture>

#include <atomic>
#include <memory>

// A capture source with a scripted start result that delivers chunks on a thread of its own,
// the way a real capture does, and can end by itself.
class FakeAudioSource : public AudioSource {
public:
    FakeAudioSource();
    ~FakeAudioSource() override;

    // What every following start() resolves with (on the capture thread). Success by default.
    void setStartResult(Result<void> result);

    QFuture<Result<void>> start() override;
    void stop() override;

    // Delivers `chunk` `times` times to the onAudio of the last start(), on the capture thread,
    // while capturing; chunks that arrive while not capturing are dropped, as a stopped device
    // delivers nothing. Finishes once all of them are through.
    QFuture<void> deliver(QByteArray chunk, int times = 1);
    // Ends the capture as a vanished device would: the onStop of the last start() with `error`, on
    // the capture thread.
    QFuture<void> stopByItself(std::optional<BackendError> error);

    // Tells the onStatus of the last start() `status`, on the capture thread.
    QFuture<void> tellStatus(AudioSourceStatus status);
    void setChosenDevice(const QString &name) override;
    QString chosenDevice() const;

    bool isCapturing() const { return m_capturing.load(); }
    int startCount() const { return m_starts.load(); }

private:
    struct Private;
    std::unique_ptr<Private> d;
    std::atomic<bool> m_capturing{false};
    std::atomic<int> m_starts{0};
};
