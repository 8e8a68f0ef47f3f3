#include "Store.h"

#include "PostgresStore.h"
#include "SqliteStore.h"

std::unique_ptr<Store> openStore(const std::string &location)
{
    if (location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0)
        return std::make_unique<PostgresStore>(location);
    return std::make_unique<SqliteStore>(location);
}
