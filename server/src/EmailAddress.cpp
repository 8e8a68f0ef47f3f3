#include "EmailAddress.h"

#include <cstring>

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool isAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isAtext(char c)
{
    return isAlnum(c) || (c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

bool dotAtom(std::string_view local)
{
    if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.')
        return false;
    for (size_t i = 0; i < local.size(); ++i) {
        if (local[i] == '.' ? local[i + 1] == '.' : !isAtext(local[i]))
            return false;
    }
    return true;
}

bool ldhDomain(std::string_view domain)
{
    size_t labels = 0;
    size_t start = 0;
    while (start <= domain.size()) {
        const size_t dot = std::min(domain.find('.', start), domain.size());
        const std::string_view label = domain.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (const char c : label) {
            if (!isAlnum(c) && c != '-')
                return false;
        }
        ++labels;
        start = dot + 1;
    }
    return labels >= 2;
}

} // namespace

std::optional<std::string> EmailAddress::normalize(std::string_view text)
{
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    if (text.empty() || text.size() > 254)
        return std::nullopt;
    std::string address(text);
    for (char &c : address) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    const size_t at = address.find('@');
    if (at == std::string::npos || address.find('@', at + 1) != std::string::npos)
        return std::nullopt;
    if (!dotAtom(std::string_view(address).substr(0, at)) || !ldhDomain(std::string_view(address).substr(at + 1)))
        return std::nullopt;
    return address;
}
