#include "audio/MicCapture.h"

#include "audio/PulseCapture.h"

struct MicCapture::Private {
    PulseCapture capture{PulseCapture::Target::DefaultSource, "tovrin-mic"};
};

MicCapture::MicCapture() : d(std::make_unique<Private>()) {}

MicCapture::~MicCapture() = default;

QFuture<Result<void>> MicCapture::start()
{
    return d->capture.start(onAudio, onStop);
}

void MicCapture::stop()
{
    d->capture.stop();
}
