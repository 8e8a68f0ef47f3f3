#pragma once

#include <QProcess>
#include <QString>

// Plays a sine into a sink of the sound server that PULSE_SERVER (or the default) names, through
// pacat, for as long as the object lives (up to `seconds`).
class PulseTonePlayer {
public:
    PulseTonePlayer(const QString &sink, double frequency, double seconds = 20, double amplitude = 0.5);
    ~PulseTonePlayer();
    bool isPlaying() const { return m_pacat.state() == QProcess::Running; }

private:
    QProcess m_pacat;
};
