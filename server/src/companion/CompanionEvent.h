#pragma once

#include <cstdint>
#include <memory>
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
    // `events` as server-sent events sent at once (what a page missed): consecutive pieces of one
    // answer go as one piece event of their joined text, up to about `chunk` bytes of it, under
    // the id of the last of them. A page appends pieces, so it shows the same, and one resuming
    // from that id misses nothing; an answer of many tiny pieces replays about as long as its text.
    static std::string replay(const std::vector<std::shared_ptr<const CompanionEvent>> &events,
                              size_t chunk = 64 << 10);
};
