#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// Where a request under /releases/ may read from.
namespace ReleasePath {

// The regular file inside `root` that `name` (the request path after "/releases/", still
// percent-encoded) names. Nothing for anything else: an empty name, a name with "/" or "\"
// (also percent-encoded), "." or "..", a NUL, a hidden file, a bad escape, or a file that
// resolves (through a link) outside `root`.
std::optional<std::filesystem::path> resolve(const std::filesystem::path &root, std::string_view name);

} // namespace ReleasePath
