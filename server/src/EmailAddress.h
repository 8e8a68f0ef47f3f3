#pragma once

#include <optional>
#include <string>
#include <string_view>

// The address a user signs in with, as the server keys it.
namespace EmailAddress {

// Trims surrounding white space, lower-cases ASCII letters and checks the shape: one "@" with
// text on both sides, a dotted domain of non-empty labels, at most 254 bytes, and no white
// space, control characters or the delimiters that only quoted addresses may carry. Nothing
// when the text is not shaped like an address. Other characters (quotes, semicolons, non-ASCII)
// are kept exactly as given.
std::optional<std::string> normalize(std::string_view text);

} // namespace EmailAddress
