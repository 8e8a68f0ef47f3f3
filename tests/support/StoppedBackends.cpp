#include "StoppedBackends.h"

#include <QProcess>

#include <csignal>

QList<pid_t> backendsOf(const QString &database, const QString &application)
{
    QProcess psql;
    // Both values come from the test itself; quotes doubled all the same.
    const auto quoted = [](QString value) { return "'" + value.replace("'", "''") + "'"; };
    psql.start("psql", {"-At", "-d", qEnvironmentVariable("TOVRIN_TEST_PG_URL"), "-c",
                        QStringLiteral("SELECT pid FROM pg_stat_activity WHERE datname = %1 AND application_name = %2")
                            .arg(quoted(database), quoted(application))});
    psql.waitForFinished();
    QList<pid_t> pids;
    for (const QByteArray &line : psql.readAllStandardOutput().split('\n')) {
        if (!line.isEmpty())
            pids << pid_t(line.toInt());
    }
    return pids;
}

StoppedBackends::~StoppedBackends()
{
    for (pid_t pid : pids)
        ::kill(pid, SIGCONT);
}

bool StoppedBackends::stop(const QList<pid_t> &more)
{
    for (pid_t pid : more) {
        if (::kill(pid, SIGSTOP) != 0)
            return false;
        pids << pid;
    }
    return !more.isEmpty();
}
