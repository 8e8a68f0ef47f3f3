#include "update/Updater.h"

Updater &Updater::shared()
{
    static Updater *instance = new Updater;
    return *instance;
}

void Updater::startChecking() {}

void Updater::check(bool) {}

bool Updater::isNewer(const QString &, const QString &)
{
    return false;
}
