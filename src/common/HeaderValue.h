#pragma once

#include <QByteArrayView>

#include <algorithm>

// Qt writes header values as they are given: a line break would end the header and let the
// value's text add headers of its own, and other control characters are not allowed in a header
// at all. A credential that would need them is unusable, so it is never put on the wire.
namespace HeaderValue {

// True when `value` can be sent as one header value: no control characters but tab.
inline bool isSafe(QByteArrayView value)
{
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

} // namespace HeaderValue
