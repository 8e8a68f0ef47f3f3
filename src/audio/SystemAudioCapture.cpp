#include "audio/SystemAudioCapture.h"
// stub: to be implemented
#include <QFuture>
struct SystemAudioCapture::Private {};
SystemAudioCapture::SystemAudioCapture() = default;
SystemAudioCapture::~SystemAudioCapture() = default;
QFuture<Result<void>> SystemAudioCapture::start() { return QtFuture::makeReadyFuture(Result<void>(BackendError::server(QStringLiteral("not yet")))); }
void SystemAudioCapture::stop() {}
