#pragma once

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

// A real tovrin-server run by a test on a loopback port it picks itself (--listen 127.0.0.1:0).
// The environment is the test's own without any TOVRIN_SERVER_* variable, plus `environment`.
// Blocks the calling thread while starting and stopping only. Stopping is SIGTERM, then a kill
// after 10 s.
class TovrinServerProcess {
public:
    TovrinServerProcess(QString binary, QStringList arguments, QMap<QString, QString> environment = {});
    ~TovrinServerProcess();
    TovrinServerProcess(const TovrinServerProcess &) = delete;
    TovrinServerProcess &operator=(const TovrinServerProcess &) = delete;

    // Runs in the child between fork and exec (for example to lower its descriptor limit).
    void setChildSetup(std::function<void()> setup) { m_process.setChildProcessModifier(std::move(setup)); }
    // Starts the server and waits for its "listening" line; false when it ended or said nothing.
    bool start(int timeoutMs = 20000);
    // http://127.0.0.1:<port>
    QUrl url() const { return m_url; }
    quint16 port() const { return quint16(m_url.port()); }
    qint64 processId() const { return m_process.processId(); }
    // Standard output and error so far.
    QByteArray output();
    // Ends the server; its exit status (-1 when it crashed or had to be killed).
    int stop();
    // Waits for a server that was told to stop (e.g. signalled by the test) to end by itself; its
    // exit status, -1 when it crashed or did not end in time (it is then killed).
    int waitForExit(int timeoutMs = 20000);

    // Runs the binary to its end with `arguments` (e.g. --help): exit status and all output.
    struct Run {
        int status = -1;
        QByteArray out;
        QByteArray err;
    };
    static Run runOnce(const QString &binary, const QStringList &arguments, const QMap<QString, QString> &environment);

private:
    static QProcessEnvironment environmentWith(const QMap<QString, QString> &environment);

    QString m_binary;
    QStringList m_arguments;
    QMap<QString, QString> m_environment;
    QProcess m_process;
    QByteArray m_output;
    QUrl m_url;
};
