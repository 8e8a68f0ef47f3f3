#include "Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace {

void fill(unsigned char *bytes, size_t count)
{
    if (RAND_bytes(bytes, int(count)) != 1)
        throw std::runtime_error("no random numbers available");
}

std::string hex(const unsigned char *bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out(count * 2, '0');
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

} // namespace

std::string Crypto::randomHex(size_t count)
{
    std::string bytes(count, '\0');
    fill(reinterpret_cast<unsigned char *>(bytes.data()), count);
    return hex(reinterpret_cast<const unsigned char *>(bytes.data()), count);
}

std::string Crypto::randomCode()
{
    // Rejection sampling: 2^32 is not a multiple of a million, so the top slice is thrown away.
    constexpr uint32_t range = 1'000'000;
    constexpr uint32_t limit = UINT32_MAX - UINT32_MAX % range;
    uint32_t value = 0;
    do {
        fill(reinterpret_cast<unsigned char *>(&value), sizeof value);
    } while (value >= limit);
    std::string code = std::to_string(value % range);
    return std::string(6 - code.size(), '0') + code;
}

std::string Crypto::newToken()
{
    std::array<unsigned char, 32> bytes{};
    fill(bytes.data(), bytes.size());
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (unsigned char byte : bytes) {
        bits = (bits << 8) | byte;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += alphabet[(bits >> count) & 63];
        }
    }
    if (count > 0)
        out += alphabet[(bits << (6 - count)) & 63];
    return out;
}

std::string Crypto::sha256Hex(std::string_view data)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return hex(digest.data(), length);
}

bool Crypto::constantTimeEquals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
