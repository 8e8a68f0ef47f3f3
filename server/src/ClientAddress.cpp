#include "ClientAddress.h"

#include <charconv>

namespace ip = boost::asio::ip;

namespace {

ip::address normalised(const ip::address &address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A forwarded entry: an address, "[v6]" or "[v6]:port" or "v4:port".
std::optional<ip::address> entryAddress(std::string_view entry)
{
    entry = trimmed(entry);
    if (!entry.empty() && entry.front() == '[') {
        const size_t close = entry.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        entry = entry.substr(1, close - 1);
    } else if (entry.find(':') == entry.rfind(':') && entry.find('.') != std::string_view::npos) {
        entry = entry.substr(0, entry.find(':')); // v4:port
    }
    boost::system::error_code error;
    const ip::address address = ip::make_address(std::string(entry), error);
    if (error)
        return std::nullopt;
    return normalised(address);
}

bool trustedPeer(const ip::address &address, const std::vector<Cidr> &trusted)
{
    for (const Cidr &block : trusted) {
        if (block.contains(address))
            return true;
    }
    return false;
}

} // namespace

std::optional<Cidr> Cidr::parse(std::string_view text)
{
    text = trimmed(text);
    const size_t slash = text.find('/');
    boost::system::error_code error;
    const ip::address network = ip::make_address(std::string(text.substr(0, slash)), error);
    if (error)
        return std::nullopt;
    const unsigned bits = network.is_v4() ? 32 : 128;
    unsigned prefix = bits;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        if (failed != std::errc() || end != digits.data() + digits.size() || digits.empty() || prefix > bits)
            return std::nullopt;
    }
    if (network.is_v6() && network.to_v6().is_v4_mapped()) {
        if (prefix < 96)
            return std::nullopt;
        prefix -= 96;
    }
    return Cidr{normalised(network), prefix};
}

bool Cidr::contains(const ip::address &candidate) const
{
    const ip::address address = normalised(candidate);
    if (address.is_v4() != network.is_v4())
        return false;
    if (address.is_v4()) {
        const uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
        return (address.to_v4().to_uint() & mask) == (network.to_v4().to_uint() & mask);
    }
    const auto a = address.to_v6().to_bytes();
    const auto n = network.to_v6().to_bytes();
    for (unsigned bit = 0; bit < prefix; bit += 8) {
        const unsigned take = std::min(8u, prefix - bit);
        const uint8_t mask = uint8_t(0xff << (8 - take));
        if ((a[bit / 8] & mask) != (n[bit / 8] & mask))
            return false;
    }
    return true;
}

std::string Cidr::text() const
{
    return network.to_string() + "/" + std::to_string(prefix);
}

ip::address ClientAddress::resolve(const ip::address &peer, const std::vector<std::string_view> &forwarded,
                                   const std::vector<Cidr> &trusted)
{
    ip::address client = normalised(peer);
    if (!trustedPeer(client, trusted))
        return client;
    for (auto line = forwarded.rbegin(); line != forwarded.rend(); ++line) {
        std::string_view rest = *line;
        while (!rest.empty()) {
            const size_t comma = rest.rfind(',');
            const std::string_view entry = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
            if (trimmed(entry).empty())
                continue;
            const std::optional<ip::address> hop = entryAddress(entry);
            if (!hop)
                return client; // garbage: the proxy that passed it on is as far as we can see
            client = *hop;
            if (!trustedPeer(client, trusted))
                return client;
        }
    }
    return client; // every hop a proxy of ours
}

std::string ClientAddress::limitKey(const ip::address &candidate)
{
    const ip::address address = normalised(candidate);
    if (address.is_v4())
        return address.to_string();
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return ip::make_address_v6(bytes).to_string() + "/64";
}
