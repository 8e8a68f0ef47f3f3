#include "app/CLI.h"
// stub: to be implemented
#include <QFuture>
QFuture<Result<void>> CLI::testSTT(const QString &) { return QtFuture::makeReadyFuture(Result<void>()); }
