#include "ReleasePath.h"

#include <string>
#include <system_error>

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0)
            return std::nullopt;
        out += char(high * 16 + low);
        i += 2;
    }
    return out;
}

} // namespace

std::optional<std::filesystem::path> ReleasePath::resolve(const std::filesystem::path &root, std::string_view name)
{
    const std::optional<std::string> decoded = percentDecode(name);
    if (!decoded || decoded->empty() || decoded->front() == '.')
        return std::nullopt; // also "." and ".."
    if (decoded->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        return std::nullopt;

    // A single plain component; now make sure no link leads it out of the folder.
    std::error_code error;
    const std::filesystem::path base = std::filesystem::canonical(root, error);
    if (error)
        return std::nullopt;
    const std::filesystem::path file = std::filesystem::canonical(base / *decoded, error);
    if (error || file.parent_path() != base || !std::filesystem::is_regular_file(file, error))
        return std::nullopt;
    return file;
}
