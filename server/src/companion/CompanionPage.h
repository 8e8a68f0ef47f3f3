#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The phone's page: one HTML file with its script and style, built into the server, never
// anything from elsewhere. Served under a Content-Security-Policy that allows only these files
// and this server.
namespace CompanionPage {

struct Asset {
    std::string_view contentType;
    std::string_view body;
};

// The asset at `path` (/companion, /companion/companion.js, /companion/companion.css), if any.
const Asset *find(std::string_view path);

// Security headers sent with every asset.
std::vector<std::pair<std::string, std::string>> headers();

} // namespace CompanionPage
