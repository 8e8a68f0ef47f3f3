#include "support/SmtpSink.h"

#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

SmtpSink::SmtpSink()
{
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

SmtpSink::~SmtpSink()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

bool SmtpSink::start()
{
    // A port that was free a moment ago; the sink binds it right away.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return false;
    m_port = probe.serverPort();
    probe.close();
    m_process.start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral("-u"), QStringLiteral("-m"), QStringLiteral("aiosmtpd"), QStringLiteral("-n"),
                     QStringLiteral("-l"), QStringLiteral("127.0.0.1:%1").arg(m_port), QStringLiteral("-c"),
                     QStringLiteral("aiosmtpd.handlers.Debugging")});
    if (!m_process.waitForStarted())
        return false;
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_port);
        if (socket.waitForConnected(200))
            return true;
        QThread::msleep(50);
    }
    return false;
}

QByteArray SmtpSink::url() const
{
    return "smtp://127.0.0.1:" + QByteArray::number(m_port);
}

QList<QByteArray> SmtpSink::messages()
{
    m_output += m_process.readAll();
    QList<QByteArray> mails;
    const QByteArray begin = "---------- MESSAGE FOLLOWS ----------\n";
    const QByteArray end = "------------ END MESSAGE ------------";
    qsizetype from = 0;
    for (;;) {
        const qsizetype start = m_output.indexOf(begin, from);
        if (start < 0)
            break;
        const qsizetype stop = m_output.indexOf(end, start);
        if (stop < 0)
            break;
        mails.append(m_output.mid(start + begin.size(), stop - start - begin.size()));
        from = stop + end.size();
    }
    return mails;
}
