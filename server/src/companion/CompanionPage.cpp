/*
 * Looks up embedded assets by path and lists the headers that go out with them.
 */
#include "companion/CompanionPage.h"

#include "CompanionPageFiles.h" // generated from page/ at configure time

namespace {

const CompanionPage::Asset page{"text/html; charset=utf-8", CompanionPageFiles::html};
const CompanionPage::Asset script{"text/javascript; charset=utf-8", CompanionPageFiles::js};
const CompanionPage::Asset style{"text/css; charset=utf-8", CompanionPageFiles::css};

} // namespace

// The match is exact, so "/companion/" gives nullptr. The result points at a static object, which
// callers must not free.
const CompanionPage::Asset *CompanionPage::find(std::string_view path)
{
    if (path == "/companion")
        return &page;
    if (path == "/companion/companion.js")
        return &script;
    if (path == "/companion/companion.css")
        return &style;
    return nullptr;
}

std::vector<std::pair<std::string, std::string>> CompanionPage::headers()
{
    // default-src 'none' refuses each kind of load that has no directive of its own, and 'self'
    // alone also blocks inline scripts and styles.
    return {
        {"Content-Security-Policy", "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                                    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Permissions-Policy", "screen-wake-lock=(self)"},
    };
}
