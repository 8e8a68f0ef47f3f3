// Which source the microphone capture picks, and when it finds none.
#include "audio/MicCapture.h"
#include "audio/SoundServer.h"
#include "support/AudioChunkCollector.h"
#include "support/AudioSignal.h"
#include "support/PulseTestDaemon.h"
#include "support/PulseTonePlayer.h"
#include "support/TestUtil.h"

#include <QTest>

class TestMicCapture : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        if (!qEnvironmentVariableIsSet("TOVRIN_TEST_ENV"))
            QSKIP("needs the sound server of scripts/test-env.sh");
    }
    void usesTheDefaultSource();
    void noMicrophone_data();
    void noMicrophone();
};

void TestMicCapture::usesTheDefaultSource()
{
    PulseTestDaemon daemon;
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    for (const char *n : {"1", "2"}) {
        QVERIFY(daemon.loadModule("module-null-sink", {QStringLiteral("sink_name=feed%1").arg(n)}) >= 0);
        QVERIFY(daemon.loadModule("module-remap-source", {QStringLiteral("source_name=mic%1").arg(n),
                                                          QStringLiteral("master=feed%1.monitor").arg(n)}) >= 0);
    }
    QVERIFY(daemon.setDefaultSource("mic2"));

    MicCapture mic(std::make_shared<SoundServer>());
    AudioChunkCollector collector;
    mic.onAudio = collector.audioSink();
    const auto started = TestUtil::await(mic.start());
    QVERIFY(started && started->ok());
    PulseTonePlayer other("feed1", 2000), chosen("feed2", 500);
    QTRY_VERIFY_WITH_TIMEOUT(AudioSignal::toneShare(collector.lastSamples(0.5), 500) > 0.9, 10000);
    QVERIFY(AudioSignal::toneShare(collector.lastSamples(0.5), 2000) < 0.01);
    mic.stop();
}

void TestMicCapture::noMicrophone_data()
{
    // Module lines loaded into a private daemon, then the source to make the default (if any).
    QTest::addColumn<QList<QStringList>>("modules");
    QTest::addColumn<QString>("defaultSource");
    QTest::newRow("no devices at all") << QList<QStringList>{} << QString();
    // With only an output, the server makes that output's monitor the default source.
    QTest::newRow("only an output") << QList<QStringList>{{"module-null-sink", "sink_name=out"}} << QString();
    QTest::newRow("a monitor chosen although a microphone exists")
        << QList<QStringList>{{"module-null-sink", "sink_name=out"},
                              {"module-null-sink", "sink_name=feed"},
                              {"module-remap-source", "source_name=mic", "master=feed.monitor"}}
        << QStringLiteral("out.monitor");
}

void TestMicCapture::noMicrophone()
{
    QFETCH(QList<QStringList>, modules);
    QFETCH(QString, defaultSource);
    PulseTestDaemon daemon;
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    for (const QStringList &m : modules)
        QVERIFY(daemon.loadModule(m.first(), m.mid(1)) >= 0);
    if (!defaultSource.isEmpty())
        QVERIFY(daemon.setDefaultSource(defaultSource));

    MicCapture mic(std::make_shared<SoundServer>());
    AudioChunkCollector collector;
    mic.onAudio = collector.audioSink();
    mic.onStop = collector.stopSink();
    const auto result = TestUtil::await(mic.start());
    QVERIFY(result && !result->ok());
    QCOMPARE(result->error(), BackendError::soundServer("No microphone found."));
    const auto outputs = daemon.pactl({"list", "short", "source-outputs"});
    QVERIFY(outputs && !outputs->contains("protocol-native.c"));
    QCOMPARE(collector.chunkCount(), 0);
    QCOMPARE(collector.stopCount(), 0);
    mic.stop();
}

QTEST_GUILESS_MAIN(TestMicCapture)
#include "test_mic_capture.moc"
