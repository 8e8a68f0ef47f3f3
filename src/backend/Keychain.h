#pragma once

#include <QString>

#include <optional>

// The session token in the Secret Service (one item for service + account "session-token").
// No reachable Secret Service means no stored token: nothing is ever written elsewhere.
namespace Keychain {

inline constexpr const char *service = "app.tovrin.Tovrin";
inline constexpr const char *account = "session-token";

void save(const QString &token); // replaces the stored token; never fails
std::optional<QString> load();   // never fails
void remove();                   // deletes the stored token; never fails

} // namespace Keychain
