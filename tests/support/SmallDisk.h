#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A small tmpfs of a test's own (needs root, as the test environment has), unmounted when the
// object goes: a folder to make read-only or fill up.
class SmallDisk {
public:
    static bool run(const QString &program, const QStringList &args)
    {
        QProcess p;
        p.start(program, args);
        return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    bool mount()
    {
        m_mounted = run("mount", {"-t", "tmpfs", "-o", "size=64k", "tmpfs", m_dir.path()});
        return m_mounted;
    }
    bool makeReadOnly() { return run("mount", {"-o", "remount,ro", m_dir.path()}); }
    ~SmallDisk()
    {
        if (m_mounted)
            run("umount", {"-l", m_dir.path()});
    }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
};
