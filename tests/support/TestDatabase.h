#pragma once

#include <QString>
#include <QTemporaryDir>

// A fresh, empty database for one test, of either kind the server stores in: a SQLite file in a
// temporary folder, or a new database on the PostgreSQL server of the test environment
// (TOVRIN_TEST_PG_URL), dropped again at the end.
class TestDatabase {
public:
    enum class Kind { SQLite, PostgreSQL };

    explicit TestDatabase(Kind kind);
    ~TestDatabase();
    TestDatabase(const TestDatabase &) = delete;
    TestDatabase &operator=(const TestDatabase &) = delete;

    // Whether this kind can be made here (PostgreSQL needs the test environment).
    static bool available(Kind kind);
    bool isValid() const { return !m_location.isEmpty(); }
    // A file path or a postgresql:// URL: what TOVRIN_SERVER_DB takes.
    QString location() const { return m_location; }
    // The SQLite file (empty for PostgreSQL).
    QString file() const { return m_file; }

private:
    static bool psql(const QString &url, const QString &command);

    Kind m_kind;
    QTemporaryDir m_dir;
    QString m_name;
    QString m_location;
    QString m_file;
};
