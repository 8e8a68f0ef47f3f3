#include "support/XTestSession.h"

#include <QThread>

bool XTestSession::useTestDisplay()
{
    const QByteArray display = qgetenv("TOVRIN_TEST_X_DISPLAY");
    if (display.isEmpty())
        return false;
    qputenv("DISPLAY", display);
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("WAYLAND_DISPLAY");
    return true;
}

bool XTestSession::xdotool(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    return p.waitForFinished(15000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

XTestSession::FocusHolder::FocusHolder(const QString &title) : m_title(title)
{
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.start(QStringLiteral("xev"),
                    {QStringLiteral("-name"), title, QStringLiteral("-geometry"), QStringLiteral("200x200+50+50")});
    m_process.waitForStarted(5000);
    xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--name"), title,
             QStringLiteral("windowactivate"), QStringLiteral("--sync")});
}

XTestSession::FocusHolder::~FocusHolder()
{
    m_process.kill();
    m_process.waitForFinished(5000);
}

bool XTestSession::FocusHolder::isFocused() const
{
    QProcess p;
    p.start(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus"), QStringLiteral("getwindowname")});
    p.waitForFinished(5000);
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed() == m_title;
}
