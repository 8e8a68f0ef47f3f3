// Which sink the system-audio capture listens to, and when there is none.
#include "audio/SystemAudioCapture.h"
#include "audio/SoundServer.h"
#include "support/AudioChunkCollector.h"
#include "support/AudioSignal.h"
#include "support/PulseTestDaemon.h"
#include "support/PulseTonePlayer.h"
#include "support/TestUtil.h"

#include <QTest>

class TestSystemAudioCapture : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        if (!qEnvironmentVariableIsSet("TOVRIN_TEST_ENV"))
            QSKIP("needs the sound server of scripts/test-env.sh");
    }
    void usesTheDefaultOutput();
    void noAudioOutput_data();
    void noAudioOutput();
};

void TestSystemAudioCapture::usesTheDefaultOutput()
{
    PulseTestDaemon daemon;
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    QVERIFY(daemon.loadModule("module-null-sink", {"sink_name=speakers"}) >= 0);
    QVERIFY(daemon.loadModule("module-null-sink", {"sink_name=headset"}) >= 0);
    QVERIFY(daemon.setDefaultSink("headset"));

    SystemAudioCapture capture(std::make_shared<SoundServer>());
    AudioChunkCollector collector;
    capture.onAudio = collector.audioSink();
    const auto started = TestUtil::await(capture.start());
    QVERIFY(started && started->ok());
    PulseTonePlayer other("speakers", 2000), chosen("headset", 500);
    QTRY_VERIFY_WITH_TIMEOUT(AudioSignal::toneShare(collector.lastSamples(0.5), 500) > 0.9, 10000);
    QVERIFY(AudioSignal::toneShare(collector.lastSamples(0.5), 2000) < 0.01);
    capture.stop();
}

void TestSystemAudioCapture::noAudioOutput_data()
{
    QTest::addColumn<QStringList>("module");
    QTest::newRow("no devices at all") << QStringList{};
    QTest::newRow("only an input") << QStringList{"module-sine-source", "source_name=mic"};
}

void TestSystemAudioCapture::noAudioOutput()
{
    QFETCH(QStringList, module);
    if (PulseTestDaemon::isPipeWire())
        QSKIP("PipeWire offers a dummy output whenever there is no other");
    PulseTestDaemon daemon;
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    if (!module.isEmpty())
        QVERIFY(daemon.loadModule(module.first(), module.mid(1)) >= 0);

    SystemAudioCapture capture(std::make_shared<SoundServer>());
    AudioChunkCollector collector;
    capture.onAudio = collector.audioSink();
    capture.onStop = collector.stopSink();
    const auto result = TestUtil::await(capture.start());
    QVERIFY(result && !result->ok());
    QCOMPARE(result->error(), BackendError::soundServer("No audio output found to capture audio from."));
    QCOMPARE(collector.chunkCount(), 0);
    QCOMPARE(collector.stopCount(), 0);
    capture.stop();
}

QTEST_GUILESS_MAIN(TestSystemAudioCapture)
#include "test_system_audio_capture.moc"
