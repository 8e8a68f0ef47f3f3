#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Watches answers as the relay streams them, e.g. to mirror them to another device of the same
// user. Observers are registered in Services before the server starts and live until it has
// stopped; each call comes on the answering connection's loop thread (several loops call at
// once, so an observer is thread-safe), must not block, and sees nothing the client did not.
//
// One answer's life: started, any number of pieces, then exactly one of finished or failed
// (also when the client went away first: failed with the text the client would have seen, or
// "The connection was closed." when none).
class AnswerObserver {
public:
    virtual ~AnswerObserver() = default;

    // `answer` is unique on this instance for its run; `question` as the client asked it.
    virtual void started(int64_t userId, uint64_t answer, const std::string &question) = 0;
    virtual void piece(int64_t userId, uint64_t answer, std::string_view text) = 0;
    virtual void finished(int64_t userId, uint64_t answer) = 0;
    virtual void failed(int64_t userId, uint64_t answer, const std::string &message) = 0;
};
