#pragma once

#include "common/Result.h"

#include <QFuture>
#include <QString>
#include <QStringList>

// The two window-less test modes.
namespace CLI {

// Runs a test mode when asked (three or more arguments, a known flag in argument 1) and then ends
// the process with its status; returns false otherwise. Needs a QCoreApplication.
bool runIfRequested(const QStringList &arguments);

// Whether `arguments` request a test mode: the pure part of the rule above.
bool isTestModeRequest(const QStringList &arguments);

QFuture<Result<void>> testAnswer(const QString &question);
QFuture<Result<void>> testSTT(const QString &path);

} // namespace CLI
