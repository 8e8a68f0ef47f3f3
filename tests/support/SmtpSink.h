#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>

// A real SMTP server on 127.0.0.1 that keeps every mail it is given: Debian's aiosmtpd (under
// /usr/bin/python3) with its printing handler, read back from its output.
class SmtpSink {
public:
    SmtpSink();
    ~SmtpSink();
    SmtpSink(const SmtpSink &) = delete;
    SmtpSink &operator=(const SmtpSink &) = delete;

    // Starts it; false when it does not accept connections within a few seconds.
    bool start();
    // smtp://127.0.0.1:<port>
    QByteArray url() const;
    // Every mail received so far, headers and text, in order.
    QList<QByteArray> messages();

private:
    QProcess m_process;
    QByteArray m_output;
    quint16 m_port = 0;
};
