#include "support/PulseTonePlayer.h"

#include "support/AudioSignal.h"

PulseTonePlayer::PulseTonePlayer(const QString &sink, double frequency, double seconds, double amplitude)
{
    const AudioFormat format{AudioFormat::SampleType::Float32, 48000, 2};
    m_pacat.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_pacat.start(QStringLiteral("pacat"),
                  {QStringLiteral("--playback"), QStringLiteral("--raw"), QStringLiteral("--device=") + sink,
                   QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"), QStringLiteral("--channels=2"),
                   QStringLiteral("--client-name=tovrin-test"), QStringLiteral("--latency-msec=50")});
    if (!m_pacat.waitForStarted())
        return;
    m_pacat.write(AudioSignal::sine(format, frequency, seconds, amplitude));
    m_pacat.closeWriteChannel();
}

PulseTonePlayer::~PulseTonePlayer()
{
    if (m_pacat.state() != QProcess::NotRunning) {
        m_pacat.kill();
        m_pacat.waitForFinished();
    }
}
