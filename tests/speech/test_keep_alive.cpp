#include "speech/DeepgramStream.h"
#include "speech/StreamTestUtil.h"
#include "support/LoopbackSpeechService.h"

#include <QTest>
#include <QTimer>

// The keep-alive runs on a fixed 4 s tick, so these tests take real seconds.
using namespace StreamTestUtil;
using Frame = LoopbackSpeechService::Frame;

namespace {

const QByteArray keepAlive = R"({"type":"KeepAlive"})";

QList<qint64> keepAliveTimes(const LoopbackSpeechService &service)
{
    QList<qint64> times;
    for (const Frame &frame : service.frames(Frame::Kind::Text))
        if (frame.data == keepAlive)
            times << frame.atMs;
    return times;
}

} // namespace

class TestKeepAlive : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void onlyWhileNoAudioFlows();
};

// Two streams side by side: one never sends audio, one sends for 9 s (two ticks) and then stops.
// A keep-alive goes out only after more than 3 s without audio, as exactly these 20 characters.
void TestKeepAlive::onlyWhileNoAudioFlows()
{
    LoopbackSpeechService quietService;
    LoopbackSpeechService busyService;
    EventLog quietLog;
    EventLog busyLog;
    TokenSource tokens;
    DeepgramStream quiet(QStringLiteral("quiet"), tokens.provider(), quietService.url());
    DeepgramStream busy(QStringLiteral("busy"), tokens.provider(), busyService.url());
    quietLog.attach(quiet);
    busyLog.attach(busy);

    QTimer audio;
    audio.setInterval(100);
    connect(&audio, &QTimer::timeout, &busy, [&busy] { busy.send(QByteArray(3200, '\0')); });
    quiet.start();
    busy.start();
    QTRY_COMPARE(quietLog.events(), QStringList{QStringLiteral("connected")});
    QTRY_COMPARE(busyLog.events(), QStringList{QStringLiteral("connected")});
    audio.start();

    // The quiet stream's first tick comes 4 s after it connected.
    QTRY_VERIFY_WITH_TIMEOUT(!keepAliveTimes(quietService).isEmpty(), 10000);
    QCOMPARE(quietService.textFrames().first(), keepAlive);
    QCOMPARE(quietService.textFrames().first().size(), 20);
    QVERIFY(quietService.binaryFrames().isEmpty());

    // Audio flowing through two ticks: no keep-alive.
    QTRY_VERIFY_WITH_TIMEOUT(busyService.frames(Frame::Kind::Binary).size() >= 2
                                 && busyService.frames(Frame::Kind::Binary).last().atMs
                                            - busyService.frames(Frame::Kind::Binary).first().atMs
                                        >= 9000,
                             20000);
    audio.stop();
    QVERIFY(keepAliveTimes(busyService).isEmpty());
    const qint64 lastAudio = busyService.frames(Frame::Kind::Binary).last().atMs;

    // Audio stopped: the next tick after 3 s of silence sends one.
    QTRY_VERIFY_WITH_TIMEOUT(!keepAliveTimes(busyService).isEmpty(), 10000);
    QVERIFY(keepAliveTimes(busyService).first() - lastAudio > 2900); // the client waited > 3 s; loopback adds no real delay
    QCOMPARE(busyService.textFrames(), QList<QByteArray>{keepAlive});

    // At most one per tick.
    const QList<qint64> quietTimes = keepAliveTimes(quietService);
    for (qsizetype i = 1; i < quietTimes.size(); ++i)
        QVERIFY(quietTimes[i] - quietTimes[i - 1] > 2000);
    QCOMPARE(quietLog.size(), 1);
    QCOMPARE(busyLog.size(), 1);
}

QTEST_GUILESS_MAIN(TestKeepAlive)
#include "test_keep_alive.moc"
