#pragma once

#include "companion/CompanionEvent.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How companion events travel between instances as PostgreSQL notification payloads, which
// must stay under 8000 bytes: a batch of events is one JSON array, cut into numbered parts at
// character boundaries. A receiver joins the parts of each sender in order; one sender's
// notifications arrive in the order it sent them. Pure: no I/O.
namespace CompanionWire {

constexpr size_t maxPayload = 7800;

// The payloads for `events` from sender `origin` (a short id without blanks); `batch` numbers
// this batch among the sender's.
std::vector<std::string> encode(const std::vector<CompanionEvent> &events, const std::string &origin, uint64_t batch,
                                size_t limit = maxPayload);

// Joins payloads back into batches. One per receiver; not thread-safe.
class Assembler {
public:
    // The events of a batch once its last part is in; nothing before that, or for a payload
    // that is not ours or breaks a sender's order (that batch is dropped).
    std::optional<std::vector<CompanionEvent>> feed(std::string_view payload);

private:
    struct Partial {
        uint64_t batch = 0;
        size_t next = 0;
        std::string text;
    };
    std::map<std::string, Partial> m_partial;
};

} // namespace CompanionWire
