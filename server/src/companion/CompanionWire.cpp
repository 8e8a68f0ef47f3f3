/*
 * Turns a batch of events into text payloads and back. encode() serializes the batch once and cuts
 * the text, so a single part need not be valid JSON. feed() keeps at most one unfinished batch per
 * origin and calls decode() only on the joined text. A batch is accepted whole or not at all.
 */
#include "companion/CompanionWire.h"

#include <boost/json.hpp>

#include <charconv>

namespace json = boost::json;

namespace {

// These letters are the wire format and must match kindOf(): a letter it doesn't know makes the
// receiver refuse the whole batch.
const char *kindName(CompanionEvent::Kind kind)
{
    switch (kind) {
    case CompanionEvent::Kind::Question:
        return "q";
    case CompanionEvent::Kind::Piece:
        return "p";
    case CompanionEvent::Kind::End:
        return "e";
    case CompanionEvent::Kind::Revoke:
        return "r";
    }
    return "?";
}

std::optional<CompanionEvent::Kind> kindOf(std::string_view name)
{
    if (name == "q")
        return CompanionEvent::Kind::Question;
    if (name == "p")
        return CompanionEvent::Kind::Piece;
    if (name == "e")
        return CompanionEvent::Kind::End;
    if (name == "r")
        return CompanionEvent::Kind::Revoke;
    return std::nullopt;
}

// The longest prefix of `text` of at most `limit` bytes that ends on a character boundary.
size_t cutAt(std::string_view text, size_t limit)
{
    if (text.size() <= limit)
        return text.size();
    size_t cut = limit;
    // UTF-8 continuation bytes look like 10xxxxxx, so this steps back until the next part would
    // start on a first byte. For the bytes 61 C3 A9 and limit 2, text[2] is A9, so the cut moves
    // to 1 and the two-byte character stays whole.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

template <typename Number> std::optional<Number> number(std::string_view text)
{
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it can't use, so the end is compared too: "12x" is
    // refused, as are an empty field and a number too large for the type.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// One malformed item voids the batch. Kind and user are required; the other fields keep their
// defaults when missing or of another type.
std::optional<std::vector<CompanionEvent>> decode(std::string_view text)
{
    boost::system::error_code error;
    const json::value value = json::parse(text, error);
    if (error || !value.is_array())
        return std::nullopt;
    std::vector<CompanionEvent> events;
    for (const json::value &item : value.as_array()) {
        const json::object *object = item.if_object();
        if (!object)
            return std::nullopt;
        const json::string *kind = object->contains("k") ? object->at("k").if_string() : nullptr;
        const std::optional<CompanionEvent::Kind> parsed = kind ? kindOf(*kind) : std::nullopt;
        const json::value *user = object->if_contains("u");
        if (!parsed || !user || !user->is_int64())
            return std::nullopt;
        CompanionEvent event;
        event.kind = *parsed;
        event.user = user->as_int64();
        if (const json::value *answer = object->if_contains("a"); answer && answer->is_string())
            event.answer = std::string(answer->as_string());
        if (const json::value *seq = object->if_contains("s"); seq && seq->is_int64())
            event.seq = uint32_t(seq->as_int64());
        if (const json::value *body = object->if_contains("t"); body && body->is_string())
            event.text = std::string(body->as_string());
        events.push_back(std::move(event));
    }
    return events;
}

} // namespace

std::vector<std::string> CompanionWire::encode(const std::vector<CompanionEvent> &events, const std::string &origin,
                                               uint64_t batch, size_t limit)
{
    json::array array;
    for (const CompanionEvent &event : events) {
        json::object object{{"k", kindName(event.kind)}, {"u", event.user}};
        // A revoke carries only its kind and user. Empty text is left out to save room, and
        // decode() then leaves the field at its default.
        if (event.kind != CompanionEvent::Kind::Revoke) {
            object["a"] = event.answer;
            object["s"] = event.seq;
            if (!event.text.empty())
                object["t"] = event.text;
        }
        array.push_back(std::move(object));
    }
    const std::string body = json::serialize(array);
    // Header "<origin> <batch> <part> <last>\n"; parts are numbered from 0, last is 1 or 0.
    const size_t room = limit - (origin.size() + 48);
    std::vector<std::string> payloads;
    std::string_view rest = body;
    // With a 6-byte origin and limit 7800, room is 7746, so 20000 bytes of ASCII become parts 0, 1
    // and 2 of 7746, 7746 and 4508 bytes, the third marked last.
    for (size_t part = 0; payloads.empty() || !rest.empty(); ++part) {
        const size_t cut = cutAt(rest, room);
        const bool last = cut == rest.size();
        payloads.push_back(origin + " " + std::to_string(batch) + " " + std::to_string(part) + " " +
                           (last ? "1" : "0") + "\n" + std::string(rest.substr(0, cut)));
        rest.remove_prefix(cut);
    }
    return payloads;
}

std::optional<std::vector<CompanionEvent>> CompanionWire::Assembler::feed(std::string_view payload)
{
    const size_t newline = payload.find('\n');
    if (newline == std::string_view::npos)
        return std::nullopt;
    std::string_view header = payload.substr(0, newline);
    std::vector<std::string_view> fields;
    while (!header.empty()) {
        const size_t blank = header.find(' ');
        fields.push_back(header.substr(0, blank));
        header = blank == std::string_view::npos ? std::string_view() : header.substr(blank + 1);
    }
    // An origin containing a blank would give a fifth field and be refused here.
    if (fields.size() != 4)
        return std::nullopt;
    const std::string origin(fields[0]);
    const std::optional<uint64_t> batch = number<uint64_t>(fields[1]);
    const std::optional<size_t> part = number<size_t>(fields[2]);
    if (!batch || !part || (fields[3] != "0" && fields[3] != "1"))
        return std::nullopt;
    const bool last = fields[3] == "1";
    const std::string_view chunk = payload.substr(newline + 1);

    // A batch in one part needs no joining. It still ends any unfinished batch of the same origin.
    if (*part == 0 && last) {
        m_partial.erase(origin);
        return decode(chunk);
    }
    // An unknown origin gets a new entry with next 0, so a receiver that comes in at part 1 or
    // later fails the order check below and drops the part.
    Partial &partial = m_partial[origin];
    if (*part == 0) {
        partial = Partial{*batch, 1, std::string(chunk)};
        return std::nullopt;
    }
    // If part 3 arrives while next is 2, the entry goes; part 4 then meets a new entry with next 0
    // and is dropped as well.
    if (partial.batch != *batch || partial.next != *part) {
        m_partial.erase(origin); // a part went missing: this batch can't be joined
        return std::nullopt;
    }
    partial.text += chunk;
    ++partial.next;
    if (!last)
        return std::nullopt;
    // The text is moved out first, because erasing the entry leaves `partial` dangling.
    const std::string text = std::move(partial.text);
    m_partial.erase(origin);
    return decode(text);
}
