#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

// A private PulseAudio daemon for one test (a private PipeWire with its PulseAudio server when
// TOVRIN_TEST_SOUND_SERVER is "pipewire"), configured by the test through pactl. While it exists,
// PULSE_SERVER points this process (and the children it starts) at it; the previous value comes
// back when it is destroyed.
class PulseTestDaemon {
public:
    PulseTestDaemon();
    ~PulseTestDaemon();
    PulseTestDaemon(const PulseTestDaemon &) = delete;
    PulseTestDaemon &operator=(const PulseTestDaemon &) = delete;

    // Whether the daemons are PipeWire's (TOVRIN_TEST_SOUND_SERVER=pipewire).
    static bool isPipeWire() { return qgetenv("TOVRIN_TEST_SOUND_SERVER") == "pipewire"; }

    // Starts the daemon with only the native protocol loaded; true once it answers.
    bool start();
    // Kills the daemon at once, as a crash would.
    void kill();

    // Runs pactl against this daemon; its standard output, or nothing on failure.
    std::optional<QByteArray> pactl(const QStringList &args);
    // Loads a module and gives its index, or -1.
    int loadModule(const QString &name, const QStringList &args = {});
    // Makes `name` the default sink or source and waits until the server says so: PipeWire's
    // session manager takes a moment to accept a device it has just been given.
    bool setDefaultSink(const QString &name);
    bool setDefaultSource(const QString &name);
    bool unloadModule(int index);

    QString server() const { return m_server; }
    QString log() const;

private:
    bool startPipeWire();

    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_server;
    QByteArray m_previousServer;
    bool m_hadPreviousServer = false;
};

// Points PULSE_SERVER at an address for its lifetime (for "no server there" cases).
class PulseServerOverride {
public:
    explicit PulseServerOverride(const QByteArray &server);
    ~PulseServerOverride();

private:
    QByteArray m_previous;
    bool m_hadPrevious;
};
