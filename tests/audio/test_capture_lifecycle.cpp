// What both capture sources share: audio from the real sound server, stop and restart, teardown,
// and the ways a capture ends on its own.
#include "audio/MicCapture.h"
#include "audio/SoundServer.h"
#include "audio/SystemAudioCapture.h"
#include "support/AudioChunkCollector.h"
#include "support/AudioSignal.h"
#include "support/PulseTestDaemon.h"
#include "support/PulseTonePlayer.h"
#include "support/TestUtil.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

namespace {

enum class Kind { Mic, System };

// Each capture on a connection of its own, made now: to the daemon PULSE_SERVER names.
std::unique_ptr<AudioSource> makeSource(Kind kind, std::shared_ptr<SoundServer> server = std::make_shared<SoundServer>())
{
    if (kind == Kind::Mic)
        return std::make_unique<MicCapture>(std::move(server));
    return std::make_unique<SystemAudioCapture>(std::move(server));
}

// The sink whose sound the source of `kind` hears, and one it must not hear, on the shared daemon.
QString heardSink(Kind kind)
{
    return kind == Kind::Mic ? "tovrin_mic_feed" : "tovrin_test_sink";
}
QString otherSink(Kind kind)
{
    return kind == Kind::Mic ? "tovrin_test_sink" : "tovrin_mic_feed";
}

void wire(AudioSource &source, const AudioChunkCollector &collector)
{
    source.onAudio = collector.audioSink();
    source.onStop = collector.stopSink();
    source.onStatus = collector.statusSink();
}

bool startOk(AudioSource &source)
{
    const auto result = TestUtil::await(source.start());
    if (result && !result->ok())
        qWarning() << "start failed:" << result->error().message();
    return result && result->ok();
}

// A private daemon with an output (default sink "out") and a microphone (default source "mic",
// fed by sink "feed"). Gives the module whose removal takes the `kind` source away.
int setUpDevices(PulseTestDaemon &daemon, Kind kind)
{
    const int out = daemon.loadModule("module-null-sink", {"sink_name=out"});
    const int feed = daemon.loadModule("module-null-sink", {"sink_name=feed"});
    const int mic = daemon.loadModule("module-remap-source", {"source_name=mic", "master=feed.monitor"});
    if (out < 0 || feed < 0 || mic < 0 || !daemon.setDefaultSink("out") || !daemon.setDefaultSource("mic"))
        return -1;
    return kind == Kind::Mic ? mic : out;
}

// One more device of `kind` on a private daemon: an output named `name`, or a microphone `name`
// fed by the sink "<name>_feed". Gives the module whose removal unplugs it, or -1.
int plugIn(PulseTestDaemon &daemon, Kind kind, const QString &name)
{
    if (kind == Kind::System)
        return daemon.loadModule("module-null-sink", {"sink_name=" + name});
    if (daemon.loadModule("module-null-sink", {"sink_name=" + name + "_feed"}) < 0)
        return -1;
    return daemon.loadModule("module-remap-source", {"source_name=" + name, "master=" + name + "_feed.monitor"});
}

// Plugs back what unloading plugIn()'s module took away (a microphone's feed stays).
int plugBack(PulseTestDaemon &daemon, Kind kind, const QString &name)
{
    if (kind == Kind::System)
        return daemon.loadModule("module-null-sink", {"sink_name=" + name});
    return daemon.loadModule("module-remap-source", {"source_name=" + name, "master=" + name + "_feed.monitor"});
}

// The sink to play into for the device `plugIn` made.
QString playInto(Kind kind, const QString &name)
{
    return kind == Kind::System ? name : name + "_feed";
}

bool makeDefault(PulseTestDaemon &daemon, Kind kind, const QString &name)
{
    return kind == Kind::System ? daemon.setDefaultSink(name) : daemon.setDefaultSource(name);
}

bool heard(const AudioChunkCollector &collector, double frequency)
{
    return AudioSignal::toneShare(collector.lastSamples(0.4), frequency) > 0.9;
}

} // namespace

Q_DECLARE_METATYPE(Kind)

class TestCaptureLifecycle : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void deliversWhatItsSourcePlays_data() { kinds(); }
    void deliversWhatItsSourcePlays();
    void recordsInTheSourceFormat_data();
    void recordsInTheSourceFormat();
    void silenceIsDelivered_data() { kinds(); }
    void silenceIsDelivered();
    void noAudioAfterStop_data() { kinds(); }
    void noAudioAfterStop();
    void restartsAfterStop_data() { kinds(); }
    void restartsAfterStop();
    void stopWhileStartingResolvesStart_data() { kinds(); }
    void stopWhileStartingResolvesStart();
    void stopFromItsOwnCallbacks_data();
    void stopFromItsOwnCallbacks();
    void followsTheDefaultDevice_data() { kinds(); }
    void followsTheDefaultDevice();
    void chosenDeviceUnpluggedAndBack_data() { kinds(); }
    void chosenDeviceUnpluggedAndBack();
    void destroysSafely_data();
    void destroysSafely();
    void failsWithoutServer_data() { kinds(); }
    void failsWithoutServer();
    void serverRestartIsFollowed_data() { kinds(); }
    void serverRestartIsFollowed();
    void noDeviceWaitsForOne_data() { kinds(); }
    void noDeviceWaitsForOne();

private:
    static void kinds()
    {
        QTest::addColumn<Kind>("kind");
        QTest::newRow("microphone") << Kind::Mic;
        QTest::newRow("system audio") << Kind::System;
    }
};

void TestCaptureLifecycle::initTestCase()
{
    if (!qEnvironmentVariableIsSet("TOVRIN_TEST_ENV"))
        QSKIP("needs the sound server of scripts/test-env.sh");
}

void TestCaptureLifecycle::deliversWhatItsSourcePlays()
{
    QFETCH(Kind, kind);
    auto source = makeSource(kind);
    AudioChunkCollector collector;
    wire(*source, collector);
    QVERIFY(startOk(*source));

    PulseTonePlayer tone(heardSink(kind), 1000);
    PulseTonePlayer elsewhere(otherSink(kind), 2500);
    QVERIFY(tone.isPlaying() && elsewhere.isPlaying());
    QTRY_VERIFY_WITH_TIMEOUT(AudioSignal::toneShare(collector.lastSamples(0.5), 1000) > 0.9, 10000);
    const auto recent = collector.lastSamples(0.5);
    QVERIFY(AudioSignal::toneShare(recent, 2500) < 0.01);
    QVERIFY(AudioSignal::rms(recent) > 0.2);

    // Chunks of about one requested fragment (85 ms), not the server's default of seconds.
    const QList<QByteArray> chunks = collector.chunks();
    std::vector<qsizetype> sizes;
    for (const QByteArray &c : chunks) {
        QVERIFY(!c.isEmpty());
        QCOMPARE(c.size() % 2, 0);
        QVERIFY2(c.size() / PCMConverter::bytesPerSecond <= 0.25, qPrintable(QString::number(c.size())));
        sizes.push_back(c.size());
    }
    std::sort(sizes.begin(), sizes.end());
    const double median = sizes[sizes.size() / 2] / PCMConverter::bytesPerSecond;
    QVERIFY2(median >= 0.04 && median <= 0.15, qPrintable(QString::number(median)));
    QVERIFY(collector.deliveredOnOneOtherThread());
    source->stop();
    QCOMPARE(collector.stopCount(), 0);
}

void TestCaptureLifecycle::recordsInTheSourceFormat_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::newRow("microphone, 48 kHz mono") << Kind::Mic << 48000 << 1;
    QTest::newRow("microphone, 96 kHz 6 channels") << Kind::Mic << 96000 << 6;
    QTest::newRow("system audio, 22.05 kHz stereo") << Kind::System << 22050 << 2;
    QTest::newRow("system audio, 44.1 kHz 4 channels") << Kind::System << 44100 << 4;
}

void TestCaptureLifecycle::recordsInTheSourceFormat()
{
    QFETCH(Kind, kind);
    QFETCH(int, rate);
    QFETCH(int, channels);
    PulseTestDaemon daemon;
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    const QStringList spec{QStringLiteral("rate=%1").arg(rate), QStringLiteral("channels=%1").arg(channels)};
    const QString sink = kind == Kind::Mic ? "feed" : "out";
    QVERIFY(daemon.loadModule("module-null-sink", QStringList{"sink_name=" + sink} + spec) >= 0);
    if (kind == Kind::Mic) {
        QVERIFY(daemon.loadModule("module-remap-source", {"source_name=mic", "master=feed.monitor"}) >= 0);
        QVERIFY(daemon.setDefaultSource("mic"));
    } else {
        QVERIFY(daemon.setDefaultSink(sink));
    }

    auto source = makeSource(kind);
    AudioChunkCollector collector;
    wire(*source, collector);
    QVERIFY(startOk(*source));
    PulseTonePlayer tone(sink, 900);
    QTRY_VERIFY_WITH_TIMEOUT(AudioSignal::toneShare(collector.lastSamples(0.5), 900) > 0.9, 10000);

    // The server was asked for floats in the source's own layout: it converts nothing. (PipeWire
    // lists its own stream format, and its remapped sources are always stereo at 48 kHz.)
    if (PulseTestDaemon::isPipeWire())
        return;
    const auto outputs = daemon.pactl({"list", "short", "source-outputs"});
    QVERIFY(outputs);
    const QString expected = QStringLiteral("float32le %1ch %2Hz").arg(channels).arg(rate);
    QVERIFY2(outputs->contains("protocol-native.c\t" + expected.toUtf8()), outputs->constData());
    source->stop();
}

void TestCaptureLifecycle::silenceIsDelivered()
{
    QFETCH(Kind, kind);
    // Fresh devices: a server may still play out what an earlier test's player left queued.
    PulseTestDaemon daemon;
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    QVERIFY(setUpDevices(daemon, kind) >= 0);
    auto source = makeSource(kind);
    AudioChunkCollector collector;
    wire(*source, collector);
    QVERIFY(startOk(*source));
    QTRY_VERIFY_WITH_TIMEOUT(collector.chunkCount() >= 6, 10000);
    source->stop();
    // PulseAudio hands over exact zeros; PipeWire's remapped source adds a last-bit dither.
    const int floor = PulseTestDaemon::isPipeWire() ? 2 : 0;
    int loudest = 0;
    for (const QByteArray &c : collector.chunks()) {
        const auto *samples = reinterpret_cast<const qint16 *>(c.constData());
        for (qsizetype i = 0; i < c.size() / 2; ++i)
            loudest = std::max(loudest, std::abs(int(samples[i])));
    }
    QVERIFY2(loudest <= floor, qPrintable(QString::number(loudest)));
}

void TestCaptureLifecycle::noAudioAfterStop()
{
    QFETCH(Kind, kind);
    auto stopped = makeSource(kind), running = makeSource(kind);
    AudioChunkCollector stoppedChunks, runningChunks;
    wire(*stopped, stoppedChunks);
    wire(*running, runningChunks);
    QVERIFY(startOk(*stopped));
    QVERIFY(startOk(*running));
    PulseTonePlayer tone(heardSink(kind), 440);
    QTRY_VERIFY_WITH_TIMEOUT(stoppedChunks.chunkCount() >= 3 && runningChunks.chunkCount() >= 3, 10000);

    stopped->stop();
    const int atStop = stoppedChunks.chunkCount();
    // The other capture of the same source keeps delivering; meanwhile the stopped one stays quiet.
    const int runningAtStop = runningChunks.chunkCount();
    QTRY_VERIFY_WITH_TIMEOUT(runningChunks.chunkCount() >= runningAtStop + 6, 10000);
    QCOMPARE(stoppedChunks.chunkCount(), atStop);
    QCOMPARE(stoppedChunks.stopCount(), 0);
    stopped->stop(); // twice is harmless
    running->stop();
}

void TestCaptureLifecycle::restartsAfterStop()
{
    QFETCH(Kind, kind);
    auto source = makeSource(kind);
    AudioChunkCollector collector;
    wire(*source, collector);
    PulseTonePlayer tone(heardSink(kind), 600);
    for (int run = 0; run < 3; ++run) {
        collector.clear();
        QVERIFY(startOk(*source));
        QTRY_VERIFY_WITH_TIMEOUT(AudioSignal::toneShare(collector.lastSamples(0.3), 600) > 0.9, 10000);
        source->stop();
    }
    QCOMPARE(collector.stopCount(), 0);
}

void TestCaptureLifecycle::stopWhileStartingResolvesStart()
{
    QFETCH(Kind, kind);
    auto source = makeSource(kind);
    AudioChunkCollector collector;
    wire(*source, collector);
    auto starting = source->start();
    source->stop();
    const auto result = TestUtil::await(starting);
    QVERIFY(result);
    QVERIFY(!result->ok());
    QCOMPARE(collector.stopCount(), 0);
    // Still usable afterwards.
    QVERIFY(startOk(*source));
    QTRY_VERIFY_WITH_TIMEOUT(collector.chunkCount() >= 2, 10000);
    source->stop();
}

void TestCaptureLifecycle::stopFromItsOwnCallbacks_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<bool>("fromOnStatus"); // else from onAudio
    QTest::newRow("microphone, from onAudio") << Kind::Mic << false;
    QTest::newRow("system audio, from onAudio") << Kind::System << false;
    QTest::newRow("microphone, from onStatus") << Kind::Mic << true;
    QTest::newRow("system audio, from onStatus") << Kind::System << true;
}

// An owner may stop the capture from inside onAudio or onStatus, on the capture thread: that run
// ends there, and the capture starts again afterwards.
void TestCaptureLifecycle::stopFromItsOwnCallbacks()
{
    QFETCH(Kind, kind);
    QFETCH(bool, fromOnStatus);
    PulseTestDaemon daemon;
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    QVERIFY(setUpDevices(daemon, kind) >= 0);
    auto source = makeSource(kind);
    AudioChunkCollector collector;
    const auto audio = collector.audioSink();
    const auto status = collector.statusSink();
    AudioSource *raw = source.get();
    // Each callback goes on using what it captured after stop(): stop() must not free the
    // closure that is running.
    source->onAudio = [audio, raw, fromOnStatus](const QByteArray &chunk) {
        if (!fromOnStatus)
            raw->stop();
        audio(chunk);
    };
    source->onStatus = [status, raw](AudioSourceStatus s) {
        raw->stop();
        status(s);
    };
    source->onStop = collector.stopSink();
    QVERIFY(startOk(*source));
    if (fromOnStatus) {
        QTRY_VERIFY_WITH_TIMEOUT(collector.chunkCount() >= 1, 10000);
        // The server restarts: the capture tells it is reconnecting, and is stopped right there.
        daemon.kill();
        QTRY_COMPARE_WITH_TIMEOUT(collector.statuses().size(), 1, 10000);
        QVERIFY(daemon.start());
        QVERIFY(setUpDevices(daemon, kind) >= 0);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(collector.chunkCount(), 1, 10000);
    }
    const int atStop = collector.chunkCount();

    // Another capture of the same source keeps going meanwhile; the stopped one stays quiet.
    auto witness = makeSource(kind);
    AudioChunkCollector witnessChunks;
    wire(*witness, witnessChunks);
    QVERIFY(startOk(*witness));
    QTRY_VERIFY_WITH_TIMEOUT(witnessChunks.chunkCount() >= 4, 10000);
    QCOMPARE(collector.chunkCount(), atStop);
    witness->stop();

    source->onAudio = collector.audioSink();
    QVERIFY(startOk(*source));
    QTRY_VERIFY_WITH_TIMEOUT(collector.chunkCount() >= atStop + 2, 10000);
    source->stop();
    QCOMPARE(collector.stopCount(), 0);
    QCOMPARE(collector.statuses().size(), fromOnStatus ? 1 : 0);
}

void TestCaptureLifecycle::followsTheDefaultDevice()
{
    QFETCH(Kind, kind);
    PulseTestDaemon daemon;
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    QVERIFY(plugIn(daemon, kind, "builtin") >= 0 && makeDefault(daemon, kind, "builtin"));
    auto source = makeSource(kind);
    AudioChunkCollector collector;
    wire(*source, collector);
    QVERIFY(startOk(*source));
    {
        PulseTonePlayer before(playInto(kind, "builtin"), 500);
        QTRY_VERIFY_WITH_TIMEOUT(heard(collector, 500), 10000);
    }

    // A headset is plugged in and becomes the default while someone speaks into it.
    QVERIFY(plugIn(daemon, kind, "headset") >= 0);
    PulseTonePlayer after(playInto(kind, "headset"), 1300);
    QTest::qWait(300);
    QVERIFY(!heard(collector, 1300));
    QVERIFY(makeDefault(daemon, kind, "headset"));
    QElapsedTimer moved;
    moved.start();
    // A null sink renders in blocks of up to 2 s until a new stream's latency takes hold, so the
    // first audio of the new device may take that long here; the move itself is immediate.
    QTRY_VERIFY_WITH_TIMEOUT(heard(collector, 1300), 10000);
    qInfo() << "new default heard after" << moved.elapsed() << "ms";
    QCOMPARE(collector.statuses(), QList<AudioSourceStatus>{});
    QCOMPARE(collector.stopCount(), 0);
    source->stop();
}

void TestCaptureLifecycle::chosenDeviceUnpluggedAndBack()
{
    QFETCH(Kind, kind);
    PulseTestDaemon daemon;
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    QVERIFY(plugIn(daemon, kind, "builtin") >= 0 && makeDefault(daemon, kind, "builtin"));
    int headset = plugIn(daemon, kind, "headset");
    QVERIFY(headset >= 0);
    auto source = makeSource(kind);
    source->setChosenDevice("headset");
    AudioChunkCollector collector;
    wire(*source, collector);
    QVERIFY(startOk(*source));
    PulseTonePlayer fallback(playInto(kind, "builtin"), 500);
    {
        PulseTonePlayer chosen(playInto(kind, "headset"), 1300);
        QTRY_VERIFY_WITH_TIMEOUT(heard(collector, 1300), 10000);
    }

    QVERIFY(daemon.unloadModule(headset));
    QTRY_VERIFY_WITH_TIMEOUT(heard(collector, 500), 10000);
    QTRY_COMPARE(collector.statuses().value(collector.statuses().size() - 1),
                 (AudioSourceStatus{AudioSourceStatus::State::Flowing, true}));

    headset = plugBack(daemon, kind, "headset");
    QVERIFY(headset >= 0);
    PulseTonePlayer chosen(playInto(kind, "headset"), 1300);
    QTRY_VERIFY_WITH_TIMEOUT(heard(collector, 1300), 10000);
    QTRY_COMPARE(collector.statuses().value(collector.statuses().size() - 1), AudioSourceStatus{});
    QCOMPARE(collector.stopCount(), 0);

    // Back to the default by choice.
    source->setChosenDevice({});
    QTRY_VERIFY_WITH_TIMEOUT(heard(collector, 500), 10000);
    source->stop();
}

void TestCaptureLifecycle::destroysSafely_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<bool>("waitForStart");
    QTest::addColumn<bool>("stopFirst");
    for (Kind kind : {Kind::Mic, Kind::System}) {
        const char *name = kind == Kind::Mic ? "microphone" : "system audio";
        QTest::addRow("%s, right after stop", name) << kind << true << true;
        QTest::addRow("%s, while capturing", name) << kind << true << false;
        QTest::addRow("%s, while starting", name) << kind << false << false;
        QTest::addRow("%s, stopped while starting", name) << kind << false << true;
    }
}

void TestCaptureLifecycle::destroysSafely()
{
    QFETCH(Kind, kind);
    QFETCH(bool, waitForStart);
    QFETCH(bool, stopFirst);
    AudioChunkCollector collector;
    QFuture<Result<void>> started;
    {
        auto source = makeSource(kind);
        wire(*source, collector);
        PulseTonePlayer tone(heardSink(kind), 440);
        started = source->start();
        if (waitForStart) {
            QVERIFY(TestUtil::await(started).value_or(Result<void>(BackendError())).ok());
            QTRY_VERIFY_WITH_TIMEOUT(collector.chunkCount() >= 2, 10000);
        }
        if (stopFirst)
            source->stop();
    }
    // A start still pending when the object went is answered, not left hanging.
    QVERIFY(started.isFinished());
    QCOMPARE(collector.stopCount(), 0);
}

void TestCaptureLifecycle::failsWithoutServer()
{
    QFETCH(Kind, kind);
    QTemporaryDir empty;
    PulseServerOverride nowhere(("unix:" + empty.path() + "/no-such-socket").toUtf8());
    auto source = makeSource(kind);
    AudioChunkCollector collector;
    wire(*source, collector);
    const auto result = TestUtil::await(source->start());
    QVERIFY(result);
    QVERIFY(!result->ok());
    QCOMPARE(result->error().kind(), BackendError::Kind::SoundServer);
    QVERIFY2(result->error().message().startsWith("Can't connect to the sound server"),
             qPrintable(result->error().message()));
    QCOMPARE(collector.stopCount(), 0);
}

void TestCaptureLifecycle::serverRestartIsFollowed()
{
    QFETCH(Kind, kind);
    PulseTestDaemon daemon;
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    QVERIFY(setUpDevices(daemon, kind) >= 0);
    auto source = makeSource(kind);
    AudioChunkCollector collector;
    wire(*source, collector);
    QVERIFY(startOk(*source));
    QTRY_VERIFY_WITH_TIMEOUT(collector.chunkCount() >= 2, 10000);

    daemon.kill();
    QTRY_COMPARE_WITH_TIMEOUT(collector.statuses(), QList<AudioSourceStatus>{{AudioSourceStatus::State::Connecting}}, 10000);
    QTest::qWait(1200); // a couple of attempts fail meanwhile
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    QVERIFY(setUpDevices(daemon, kind) >= 0);
    PulseTonePlayer tone(kind == Kind::Mic ? "feed" : "out", 700);
    QTRY_VERIFY_WITH_TIMEOUT(heard(collector, 700), 15000);
    QCOMPARE(collector.statuses(), (QList<AudioSourceStatus>{{AudioSourceStatus::State::Connecting}, {}}));
    QCOMPARE(collector.stopCount(), 0);
    source->stop();
}

void TestCaptureLifecycle::noDeviceWaitsForOne()
{
    QFETCH(Kind, kind);
    if (kind == Kind::System && PulseTestDaemon::isPipeWire())
        QSKIP("PipeWire offers a dummy output whenever there is no other");
    PulseTestDaemon daemon;
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    const int module = plugIn(daemon, kind, "only");
    QVERIFY(module >= 0 && makeDefault(daemon, kind, "only"));
    auto source = makeSource(kind);
    AudioChunkCollector collector;
    wire(*source, collector);
    QVERIFY(startOk(*source));
    QTRY_VERIFY_WITH_TIMEOUT(collector.chunkCount() >= 2, 10000);

    // The only device goes (for a microphone, what stays is a monitor: no microphone).
    QVERIFY(daemon.unloadModule(module));
    QTRY_COMPARE_WITH_TIMEOUT(collector.statuses(), QList<AudioSourceStatus>{{AudioSourceStatus::State::NoDevice}}, 10000);
    QCOMPARE(collector.stopCount(), 0);

    QVERIFY(plugBack(daemon, kind, "only") >= 0 && makeDefault(daemon, kind, "only"));
    PulseTonePlayer tone(playInto(kind, "only"), 800);
    QTRY_VERIFY_WITH_TIMEOUT(heard(collector, 800), 10000);
    QCOMPARE(collector.statuses(), (QList<AudioSourceStatus>{{AudioSourceStatus::State::NoDevice}, {}}));
    source->stop();
}

QTEST_GUILESS_MAIN(TestCaptureLifecycle)
#include "test_capture_lifecycle.moc"
