#include "desktop/Permissions.h"

#include "audio/PulseCapture.h"

#include <QThreadPool>

void Permissions::requestMicrophoneAccess(std::function<void(bool)> answer)
{
    // Connecting can take a moment (with a hung server, until the time-out), so it runs on the
    // global pool, which Qt lets finish before the process exits.
    QThreadPool::globalInstance()->start([answer = std::move(answer)] {
        const bool granted = PulseCapture::serverAcceptsConnection(5000);
        if (answer)
            answer(granted);
    });
}
