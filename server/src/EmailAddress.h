#pragma once

#include <optional>
#include <string>
#include <string_view>

// The address a user signs in with, as the server keys it.
namespace EmailAddress {

// Trims surrounding white space, lower-cases ASCII letters and accepts only what a mail server
// delivers to: one "@"; a dot-atom local part (letters, digits and !#$%&'*+-/=?^_`{|}~, dots
// between them) of at most 64 bytes; a domain of at least two letter-digit-hyphen labels (an
// international domain as punycode, "xn--…"), each 1 to 63 bytes and not beginning or ending in
// a hyphen; at most 254 bytes in all. Quoted local parts, address literals, non-ASCII and control
// characters are refused. Nothing when the text is refused.
std::optional<std::string> normalize(std::string_view text);

} // namespace EmailAddress
