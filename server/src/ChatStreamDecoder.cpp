#include "ChatStreamDecoder.h"

#include <boost/json.hpp>

namespace json = boost::json;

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

} // namespace

std::vector<ChatStreamDecoder::Event> ChatStreamDecoder::feed(std::string_view bytes)
{
    std::vector<Event> out;
    while (!bytes.empty()) {
        const size_t end = bytes.find('\n');
        if (end == std::string_view::npos) {
            m_partial += bytes;
            break;
        }
        if (m_partial.empty()) {
            line(bytes.substr(0, end), out);
        } else {
            m_partial += bytes.substr(0, end);
            line(m_partial, out);
            m_partial.clear();
        }
        bytes.remove_prefix(end + 1);
    }
    return out;
}

std::vector<ChatStreamDecoder::Event> ChatStreamDecoder::finish()
{
    std::vector<Event> out;
    if (!m_partial.empty())
        line(m_partial, out);
    m_partial.clear();
    return out;
}

void ChatStreamDecoder::line(std::string_view text, std::vector<Event> &out)
{
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    if (text.substr(0, 5) != "data:")
        return;
    text.remove_prefix(5);
    if (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    if (text == "[DONE]") {
        out.push_back({Event::Kind::Done, {}});
        return;
    }
    boost::system::error_code error;
    const json::value value = json::parse(text, error);
    const json::object *object = error ? nullptr : value.if_object();
    if (!object)
        return;
    if (const json::value *upstreamError = object->if_contains("error"); upstreamError && !upstreamError->is_null()) {
        out.push_back({Event::Kind::Error, messageOf(*upstreamError)});
        return;
    }
    const json::array *choices = object->contains("choices") ? object->at("choices").if_array() : nullptr;
    if (!choices || choices->empty() || !choices->front().is_object())
        return;
    const json::object &choice = choices->front().as_object();
    const json::object *delta = choice.contains("delta") ? choice.at("delta").if_object() : nullptr;
    const json::value *content = delta ? delta->if_contains("content") : nullptr;
    if (content && content->is_string() && !content->as_string().empty())
        out.push_back({Event::Kind::Piece, std::string(content->as_string())});
    if (const json::value *reason = choice.if_contains("finish_reason"); reason && !reason->is_null())
        out.push_back({Event::Kind::Finished, {}});
}

std::string ChatStreamDecoder::errorMessage(std::string_view body)
{
    boost::system::error_code error;
    const json::value value = json::parse(body, error);
    if (error || !value.is_object())
        return {};
    const json::value *upstreamError = value.as_object().if_contains("error");
    return upstreamError ? messageOf(*upstreamError) : std::string();
}
