#include "audio/SystemAudioCapture.h"

#include "audio/PulseCapture.h"

// The monitor carries everything the default output plays, our own process's streams included.
// Tovrin plays no sound, so there is nothing of ours to filter out.
struct SystemAudioCapture::Private {
    PulseCapture capture{PulseCapture::Target::DefaultSinkMonitor, "tovrin-sysaudio"};
};

SystemAudioCapture::SystemAudioCapture() : d(std::make_unique<Private>()) {}

SystemAudioCapture::~SystemAudioCapture() = default;

QFuture<Result<void>> SystemAudioCapture::start()
{
    return d->capture.start(onAudio, onStop);
}

void SystemAudioCapture::stop()
{
    d->capture.stop();
}
