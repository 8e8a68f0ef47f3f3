#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a user's phone is told: an answer's question, its pieces, its end; and, among instances
// only, that a user's companion sessions must be checked again (sign-out, forget, displaced).
struct CompanionEvent {
    enum class Kind { Question, Piece, End, Revoke };

    Kind kind = Kind::Question;
    int64_t user = 0;
    std::string answer; // the answer's id, unique across instances
    uint32_t seq = 0;   // 0 for the question, then one more for each piece and for the end
    std::string text;   // the question, the piece, or a failed answer's message

    bool operator==(const CompanionEvent &) const = default;

    // "<answer>.<seq>": the event stream's id, which a reconnecting page sends back.
    std::string id() const;
    // The position a Last-Event-ID names, if it is one of ours.
    struct Position {
        std::string answer;
        uint32_t seq = 0;
    };
    static std::optional<Position> parseId(std::string_view id);

    // The event as one server-sent event (id, event name, JSON data, blank line).
    std::string sse() const;
};
