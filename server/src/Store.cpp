#include "Store.h"

#include "PostgresStore.h"
#include "SqliteStore.h"

void Store::checkSchemaVersion(int64_t version)
{
    if (version > schemaVersion)
        throw StoreError("the database was made by a newer tovrin-server (schema " + std::to_string(version) + ")");
}

bool isPostgresLocation(const std::string &location)
{
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::unique_ptr<Store> openStore(const std::string &location, int timeoutSeconds)
{
    if (isPostgresLocation(location))
        return std::make_unique<PostgresStore>(location, timeoutSeconds);
    return std::make_unique<SqliteStore>(location, timeoutSeconds);
}
