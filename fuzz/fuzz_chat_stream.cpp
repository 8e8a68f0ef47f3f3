// The server's reader of a model's streamed chat completion.
//
// Properties: the events do not depend on where the reads split the bytes, and each line's
// events are the ones a reading of its whole JSON document (boost::json's DOM) gives.
#include "FuzzCheck.h"

#include "ChatStreamDecoder.h"

#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json = boost::json;
using Event = ChatStreamDecoder::Event;
using Kind = Event::Kind;

namespace {

std::string messageOf(const json::value &error)
{
    if (error.is_string())
        return std::string(error.as_string());
    if (const json::object *object = error.if_object()) {
        if (const json::value *message = object->if_contains("message"); message && message->is_string())
            return std::string(message->as_string());
    }
    return {};
}

// One line as the document says it.
void documentReading(std::string_view text, std::vector<Event> &out)
{
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    if (text.substr(0, 5) != "data:")
        return;
    text.remove_prefix(5);
    if (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    if (text == "[DONE]") {
        out.push_back({Kind::Done, {}});
        return;
    }
    boost::system::error_code error;
    const json::value value = json::parse(text, error);
    const json::object *object = error ? nullptr : value.if_object();
    if (!object)
        return;
    if (const json::value *upstreamError = object->if_contains("error"); upstreamError && !upstreamError->is_null()) {
        out.push_back({Kind::Error, messageOf(*upstreamError)});
        return;
    }
    const json::array *choices = object->contains("choices") ? object->at("choices").if_array() : nullptr;
    if (!choices || choices->empty() || !choices->front().is_object())
        return;
    const json::object &choice = choices->front().as_object();
    const json::object *delta = choice.contains("delta") ? choice.at("delta").if_object() : nullptr;
    const json::value *content = delta ? delta->if_contains("content") : nullptr;
    if (content && content->is_string() && !content->as_string().empty())
        out.push_back({Kind::Piece, std::string(content->as_string())});
    if (const json::value *reason = choice.if_contains("finish_reason"); reason && !reason->is_null())
        out.push_back({Kind::Finished, {}});
}

std::vector<Event> decode(std::string_view bytes, size_t cut)
{
    ChatStreamDecoder decoder;
    std::vector<Event> events = decoder.feed(bytes.substr(0, cut));
    for (std::vector<Event> more : {decoder.feed(bytes.substr(cut)), decoder.finish()})
        events.insert(events.end(), more.begin(), more.end());
    return events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const std::string_view bytes(reinterpret_cast<const char *>(data) + 2, size - 2);
    const size_t cut = (size_t(data[0]) << 8 | data[1]) % (bytes.size() + 1);

    const std::vector<Event> whole = decode(bytes, bytes.size());
    FUZZ_CHECK(decode(bytes, cut) == whole);

    std::vector<Event> expected;
    for (std::string_view rest = bytes; !rest.empty();) {
        const size_t end = rest.find('\n');
        documentReading(rest.substr(0, end), expected);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    FUZZ_CHECK(whole == expected);
    return 0;
}
