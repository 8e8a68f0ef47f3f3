#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// What the sound server has, as one snapshot: plain values, copied freely between threads.
struct SoundServerState {
    struct Sink {
        QString name;
        QString description;
        QString monitorSource; // the source that carries what the sink plays; empty when it has none
        bool operator==(const Sink &) const = default;
    };
    struct Source {
        QString name;
        QString description;
        bool isMonitor = false; // the monitor of a sink: what an output plays, not an input
        bool usable = true;     // its sample format can be recorded
        quint32 sampleRate = 0;
        int channels = 0;
        bool operator==(const Source &) const = default;
    };

    bool answered = false;   // the server accepted or refused us at least once
    bool connected = false;  // the server accepts our connection now
    bool connecting = false; // an attempt is under way
    QString serverName, serverVersion;
    QString defaultSink, defaultSource;
    QList<Sink> sinks;
    QList<Source> sources;

    const Sink *sink(const QString &name) const;
    const Source *source(const QString &name) const;
    bool operator==(const SoundServerState &) const = default;
};
