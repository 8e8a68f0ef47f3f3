#include "EmailAddress.h"

#include <algorithm>

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool forbidden(unsigned char c)
{
    // Control characters would let the address change a mail header; delimiters would change
    // how an SMTP server reads the recipient.
    return c < 0x20 || c == 0x7f || c == ' ' || c == '<' || c == '>' || c == '(' || c == ')' || c == '[' || c == ']' ||
           c == ',' || c == '\\';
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
        if (forbidden(static_cast<unsigned char>(c)))
            return std::nullopt;
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    const size_t at = address.find('@');
    if (at == std::string::npos || at == 0 || address.find('@', at + 1) != std::string::npos)
        return std::nullopt;
    const std::string_view domain = std::string_view(address).substr(at + 1);
    if (domain.find('.') == std::string_view::npos)
        return std::nullopt;
    size_t start = 0;
    while (start <= domain.size()) {
        const size_t dot = std::min(domain.find('.', start), domain.size());
        if (dot == start)
            return std::nullopt; // an empty label: leading, trailing or doubled dot
        start = dot + 1;
    }
    return address;
}
