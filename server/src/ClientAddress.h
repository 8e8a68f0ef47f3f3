#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An address block such as 10.0.0.0/8 or fd00::/8 (a bare address is its own block).
struct Cidr {
    boost::asio::ip::address network;
    unsigned prefix = 0;

    static std::optional<Cidr> parse(std::string_view text);
    bool contains(const boost::asio::ip::address &address) const;
    std::string text() const;
};

// Who a request comes from, for limits and logs. Pure.
namespace ClientAddress {

// The peer itself, unless it is a trusted proxy: then the X-Forwarded-For values (every header
// line, in order) are walked from the right and the first address that is not a trusted proxy is
// the client. Entries left of it were written by the client and are never believed. An entry
// that is not an address ends the walk at the proxy that passed it on.
boost::asio::ip::address resolve(const boost::asio::ip::address &peer, const std::vector<std::string_view> &forwarded,
                                 const std::vector<Cidr> &trusted);

// The key limits count under: an IPv4 address as is, an IPv6 address by its /64 (one
// subscriber's whole allocation), an IPv4-mapped IPv6 address as the IPv4 one.
std::string limitKey(const boost::asio::ip::address &address);

} // namespace ClientAddress
