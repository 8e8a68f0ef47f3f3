// The sound-server connection when there is no server to reach: one failure at a time, each told
// once with its reason, the next attempt after the back-off delay.
#include "audio/PulseThreadLoop.h"
#include "audio/SoundServer.h"
#include "support/PulseTestDaemon.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <mutex>

class TestSoundServer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void delaysDoubleThenStay_data();
    void delaysDoubleThenStay();
    void eachFailedAttemptCountsOnce();
};

void TestSoundServer::delaysDoubleThenStay_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("ms");
    for (auto [failures, ms] : {std::pair{0, 500}, {1, 1000}, {2, 2000}, {3, 4000}, {4, 5000}, {9, 5000}, {1000, 5000}})
        QTest::addRow("%d failures", failures) << failures << ms;
}

void TestSoundServer::delaysDoubleThenStay()
{
    QFETCH(int, failures);
    QFETCH(int, ms);
    QCOMPARE(SoundServer::retryDelay(failures).count(), ms);
}

// An address with nothing behind it fails inside the connect call: that failure must be counted
// once, or the delays grow twice as fast and the reason is lost.
void TestSoundServer::eachFailedAttemptCountsOnce()
{
    QTemporaryDir empty;
    PulseServerOverride nowhere(("unix:" + empty.path() + "/no-such-socket").toUtf8());
    std::mutex lock;
    QList<qint64> losses;
    QElapsedTimer clock;
    clock.start();
    SoundServer server;
    server.loop().lock();
    // The first attempt is made by the constructor; only the ones after it are seen here.
    const int listener = server.addListener([&](const SoundServerState &s) {
        if (s.answered && !s.connected && !s.connecting) {
            const std::lock_guard guard(lock);
            losses << clock.elapsed();
        }
    });
    server.loop().unlock();

    // Attempts after 0.5 and 1 s more: two losses, one for each.
    QTest::qWait(1500 + 300);
    server.loop().lock();
    server.removeListener(listener);
    const BackendError error = server.connectionError();
    server.loop().unlock();
    const std::lock_guard guard(lock);
    QCOMPARE(losses.size(), 2);
    QVERIFY2(losses[1] - losses[0] >= 950, qPrintable(QString::number(losses[1] - losses[0])));
    QCOMPARE(error.message(), QStringLiteral("Can't connect to the sound server: Connection refused."));
}

QTEST_GUILESS_MAIN(TestSoundServer)
#include "test_sound_server.moc"
