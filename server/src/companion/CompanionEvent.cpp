#include "companion/CompanionEvent.h"

#include <boost/json.hpp>

#include <charconv>

namespace json = boost::json;

std::string CompanionEvent::id() const
{
    return answer + "." + std::to_string(seq);
}

std::optional<CompanionEvent::Position> CompanionEvent::parseId(std::string_view id)
{
    const size_t dot = id.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot > 64)
        return std::nullopt;
    Position position;
    position.answer = std::string(id.substr(0, dot));
    for (char c : position.answer) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    }
    const std::string_view number = id.substr(dot + 1);
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), position.seq);
    if (error != std::errc() || end != number.data() + number.size() || number.empty())
        return std::nullopt;
    return position;
}

namespace {

std::string encode(const char *name, const std::string &id, std::string_view text)
{
    json::object data{{"text", text}};
    // JSON keeps line feeds escaped, so the data is always one line.
    return "id: " + id + "\nevent: " + name + "\ndata: " + json::serialize(data) + "\n\n";
}

} // namespace

std::string CompanionEvent::sse() const
{
    return encode(kind == Kind::Question ? "question" : kind == Kind::Piece ? "piece" : "end", id(), text);
}

std::string CompanionEvent::replay(const std::vector<std::shared_ptr<const CompanionEvent>> &events, size_t chunk)
{
    std::string out;
    std::string joined;
    const CompanionEvent *last = nullptr; // the last piece in `joined`
    const auto flush = [&] {
        if (last)
            out += encode("piece", last->id(), joined);
        joined.clear();
        last = nullptr;
    };
    for (const auto &event : events) {
        if (last && (event->kind != Kind::Piece || event->answer != last->answer || joined.size() >= chunk))
            flush();
        if (event->kind == Kind::Piece) {
            joined += event->text;
            last = event.get();
        } else {
            out += event->sse();
        }
    }
    flush();
    return out;
}
