#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

// Short-lived, single-use tokens for the local speech socket, handed out by GET /stt-token to a
// signed-in user. Only their SHA-256 digests are kept, as with session tokens, so a memory dump
// shows no usable token. Expired tickets are swept on every issue. Thread-safe.
class SpeechTickets {
public:
    static constexpr int64_t lifetimeSeconds = 60;
    // Unredeemed tickets kept at most; the oldest go first past it.
    static constexpr size_t capacity = 10'000;

    // A new token for `userId`, valid for lifetimeSeconds from `now`.
    std::string issue(int64_t userId, int64_t now);
    // The user a token was issued to, once: a redeemed, expired or unknown token gives none.
    std::optional<int64_t> redeem(const std::string &token, int64_t now);

private:
    struct Ticket {
        int64_t userId;
        int64_t expires;
    };
    void sweep(int64_t now);

    std::mutex m_mutex;
    std::unordered_map<std::string, Ticket> m_tickets; // by digest
};
