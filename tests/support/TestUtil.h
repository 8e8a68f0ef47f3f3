#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFuture>
#include <QTest>

#include <optional>

namespace TestUtil {

// Waits for a future while serving the event loop (the work it waits for may need it).
// Fails the test and returns nothing on time-out.
template <typename T>
std::optional<T> await(QFuture<T> future, int timeoutMs = 15000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!future.isFinished() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    if (!future.isFinished()) {
        QTest::qFail("future did not finish in time", __FILE__, __LINE__);
        return std::nullopt;
    }
    return future.result();
}

inline bool await(QFuture<void> future, int timeoutMs = 15000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!future.isFinished() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return future.isFinished();
}

// Points QSettings at a fresh, empty store for this process.
void isolateSettings();

} // namespace TestUtil
