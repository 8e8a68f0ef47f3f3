#include "support/TestDatabase.h"

#include <QProcess>
#include <QUrlQuery>
#include <QUuid>

namespace {

QString serverUrl()
{
    return qEnvironmentVariable("TOVRIN_TEST_PG_URL");
}

// The server URL with another database: postgresql:///<name>?host=…
QString withDatabase(const QString &url, const QString &name)
{
    const qsizetype query = url.indexOf(QLatin1Char('?'));
    const qsizetype slash = url.lastIndexOf(QLatin1Char('/'), query < 0 ? -1 : query);
    return url.left(slash + 1) + name + (query < 0 ? QString() : url.mid(query));
}

} // namespace

bool TestDatabase::available(Kind kind)
{
    return kind == Kind::SQLite || !serverUrl().isEmpty();
}

bool TestDatabase::psql(const QString &url, const QString &command)
{
    QProcess process;
    process.start(QStringLiteral("psql"),
                  {QStringLiteral("-q"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-d"),
                   url, QStringLiteral("-c"), command});
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

TestDatabase::TestDatabase(Kind kind) : m_kind(kind)
{
    if (kind == Kind::SQLite) {
        if (m_dir.isValid()) {
            m_file = m_dir.filePath(QStringLiteral("tovrin.db"));
            m_location = m_file;
        }
        return;
    }
    if (serverUrl().isEmpty())
        return;
    m_name = QStringLiteral("t_") + QUuid::createUuid().toString(QUuid::Id128);
    if (psql(serverUrl(), QStringLiteral("CREATE DATABASE %1").arg(m_name)))
        m_location = withDatabase(serverUrl(), m_name);
}

TestDatabase::~TestDatabase()
{
    if (m_kind == Kind::PostgreSQL && !m_location.isEmpty())
        psql(serverUrl(), QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(m_name));
}
