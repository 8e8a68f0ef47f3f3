#pragma once

#include <string>
#include <string_view>

// Random secrets and their digests, from OpenSSL's CSPRNG. Thread-safe.
namespace Crypto {

// `count` random bytes as lower-case hexadecimal.
std::string randomHex(size_t count);
// A uniformly drawn six-digit code, "000000" to "999999".
std::string randomCode();
// A session token: 256 random bits, base64url without padding (43 characters).
std::string newToken();
// SHA-256 of `data` as lower-case hexadecimal.
std::string sha256Hex(std::string_view data);
// Compares without leaking where the first difference is; only the lengths leak.
bool constantTimeEquals(std::string_view a, std::string_view b);

} // namespace Crypto
