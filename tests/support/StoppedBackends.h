#pragma once

#include <QList>
#include <QString>

#include <sys/types.h>

// PostgreSQL backends of the test database server, frozen with SIGSTOP the way a hung database
// looks to its clients. Only single backends: the server itself is shared by other tests.
// The pids of the backends of `database` whose application_name is `application`, asked as
// TOVRIN_TEST_PG_URL's user through psql.
QList<pid_t> backendsOf(const QString &database, const QString &application);

// Backends stopped with SIGSTOP, let go again (SIGCONT) however the test ends.
struct StoppedBackends {
    ~StoppedBackends();
    // Stops all of `more`; false when there are none or one could not be stopped.
    bool stop(const QList<pid_t> &more);
    QList<pid_t> pids;
};
