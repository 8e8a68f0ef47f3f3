#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

// Watches the answers this server relays, for a second reader of them: the question when an
// answer starts, each piece as it leaves for the client, and the end. Called on the relay's
// loop thread; implementations must be thread-safe, as every loop calls them.
class AnswerObserver {
public:
    // One answer being watched. Ends when end() is called or, at the latest, when it is destroyed
    // (the relay went away without an end: the client left).
    class Watch {
    public:
        virtual ~Watch() = default;
        virtual void piece(std::string_view text) = 0;
        // `error` is the user-facing message of a failed answer, empty for a whole one.
        virtual void end(std::string_view error) = 0;
    };

    virtual ~AnswerObserver() = default;
    virtual std::unique_ptr<Watch> begin(int64_t userId, std::string_view question) = 0;
};
