#include "support/TovrinServerProcess.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

TovrinServerProcess::TovrinServerProcess(QString binary, QStringList arguments, QMap<QString, QString> environment)
    : m_binary(std::move(binary)), m_arguments(std::move(arguments)), m_environment(std::move(environment))
{
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

TovrinServerProcess::~TovrinServerProcess()
{
    stop();
}

QProcessEnvironment TovrinServerProcess::environmentWith(const QMap<QString, QString> &environment)
{
    QProcessEnvironment result = QProcessEnvironment::systemEnvironment();
    for (const QString &name : result.keys()) {
        if (name.startsWith(QLatin1String("TOVRIN_SERVER_")))
            result.remove(name);
    }
    // The server's upstreams in tests are loopback fakes: never through a proxy of the machine's.
    result.insert(QStringLiteral("no_proxy"), QStringLiteral("127.0.0.1,localhost"));
    result.insert(QStringLiteral("NO_PROXY"), QStringLiteral("127.0.0.1,localhost"));
    for (auto it = environment.begin(); it != environment.end(); ++it)
        result.insert(it.key(), it.value());
    return result;
}

bool TovrinServerProcess::start(int timeoutMs)
{
    m_process.setProcessEnvironment(environmentWith(m_environment));
    m_process.start(m_binary, QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")} + m_arguments);
    if (!m_process.waitForStarted())
        return false;
    static const QRegularExpression listening(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+)"));
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        output();
        const QRegularExpressionMatch match = listening.match(QString::fromUtf8(m_output));
        if (match.hasMatch()) {
            m_url = QUrl(match.captured(1));
            return true;
        }
        if (m_process.state() == QProcess::NotRunning)
            return false;
        m_process.waitForReadyRead(100);
    }
    return false;
}

QByteArray TovrinServerProcess::output()
{
    m_output += m_process.readAll();
    return m_output;
}

int TovrinServerProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    m_process.terminate();
    return waitForExit(10000);
}

int TovrinServerProcess::waitForExit(int timeoutMs)
{
    if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(timeoutMs)) {
        m_process.kill();
        m_process.waitForFinished();
        output();
        return -1;
    }
    output();
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

TovrinServerProcess::Run TovrinServerProcess::runOnce(const QString &binary, const QStringList &arguments,
                                                      const QMap<QString, QString> &environment)
{
    QProcess process;
    process.setProcessEnvironment(environmentWith(environment));
    process.start(binary, arguments);
    Run run;
    if (!process.waitForStarted() || !process.waitForFinished(20000))
        return run;
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}
