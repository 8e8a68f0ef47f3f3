#pragma once

#include <string>
#include <string_view>
#include <vector>

// Reads the server-sent events of an OpenAI-compatible streamed chat completion, as bytes come
// in, and yields what Tovrin passes on. Pure: no I/O; one per upstream response, on one thread.
//
// A "data:" line (with or without the space) carrying JSON with choices[0].delta.content as text
// gives a Piece (empty pieces are dropped); a non-null choices[0].finish_reason gives Finished
// (after the piece of the same line); "data: [DONE]" gives Done; an object with an "error"
// member (a text, or an object with a text "message") gives Error. Every other line, including
// other fields, comments and JSON of another shape, is skipped. LF and CR LF end lines.
class ChatStreamDecoder {
public:
    struct Event {
        enum class Kind { Piece, Finished, Done, Error };
        Kind kind;
        std::string text; // Piece: the content; Error: the upstream's message (may be empty)

        bool operator==(const Event &) const = default;
    };

    std::vector<Event> feed(std::string_view bytes);
    // The body ended: a last line without its line break still counts.
    std::vector<Event> finish();

    // The message of an upstream JSON error body ({"error": {"message": …}} or {"error": "…"}),
    // empty when the body has none.
    static std::string errorMessage(std::string_view body);

private:
    void line(std::string_view text, std::vector<Event> &out);
    std::string m_partial;
};
