#pragma once

#include <QString>

#include <optional>

// The session token in the Secret Service (one item for service + account "session-token").
// No reachable Secret Service means no stored token: nothing is ever written elsewhere.
namespace Keychain {

inline constexpr const char *service = "app.tovrin.Tovrin";
inline constexpr const char *account = "session-token";

// Replaces the stored token; false when it could not be kept (no keyring service answers).
bool save(const QString &token);
// What sign-in says when save() could not keep the token.
inline constexpr const char *noKeyringMessage =
    "Tovrin can't keep your sign-in because no keyring service is running. Install and start "
    "gnome-keyring (or KWallet's Secret Service), then sign in again.";
std::optional<QString> load();   // never fails
void remove();                   // deletes the stored token; never fails

} // namespace Keychain
