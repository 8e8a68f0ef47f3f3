#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>

#include <utility>

// Runs `callback(result)` on `receiver`'s thread once `future` has a result, and never once
// `receiver` is gone. QFuture::then(context, ...) cannot promise the latter in Qt 6.4 (it asserts
// that the context still lives), so views that may close before their request ends use this.
template <typename T, typename F> void whenFinished(QFuture<T> future, QObject *receiver, F &&callback)
{
    auto *watcher = new QFutureWatcher<T>(receiver);
    QObject::connect(watcher, &QFutureWatcherBase::finished, receiver,
                     [watcher, callback = std::forward<F>(callback)]() mutable {
                         watcher->deleteLater();
                         if (watcher->future().resultCount() > 0)
                             callback(watcher->future().result());
                     });
    watcher->setFuture(std::move(future));
}
