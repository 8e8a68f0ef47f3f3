#include "backend/Keychain.h"
// stub: to be implemented
void Keychain::save(const QString &) {}
std::optional<QString> Keychain::load() { return std::nullopt; }
void Keychain::remove() {}
