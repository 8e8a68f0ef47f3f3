#include "app/CLI.h"
// stub: to be implemented
#include <QFuture>
bool CLI::isTestModeRequest(const QStringList &a) { return a.size() >= 3 && (a[1] == QLatin1String("--test-answer") || a[1] == QLatin1String("--test-stt")); }
bool CLI::runIfRequested(const QStringList &a) { return isTestModeRequest(a); }
QFuture<Result<void>> CLI::testAnswer(const QString &) { return QtFuture::makeReadyFuture(Result<void>()); }
