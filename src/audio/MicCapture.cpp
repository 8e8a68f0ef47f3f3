#include "audio/MicCapture.h"
// stub: to be implemented
#include <QFuture>
struct MicCapture::Private {};
MicCapture::MicCapture() = default;
MicCapture::~MicCapture() = default;
QFuture<Result<void>> MicCapture::start() { return QtFuture::makeReadyFuture(Result<void>(BackendError::server(QStringLiteral("not yet")))); }
void MicCapture::stop() {}
