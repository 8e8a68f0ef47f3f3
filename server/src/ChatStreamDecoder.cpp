#include "ChatStreamDecoder.h"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <cstdint>
#include <string_view>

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

// Reads what Tovrin needs from one data line's JSON as the parser walks it, without building the
// document (which was most of a relayed piece's cost). It keeps the document's reading: a member
// given twice counts by its last value, only the first of "choices" counts, and nothing is taken
// from a line that is not one whole, valid JSON value.
class LineReader {
    using error_code = boost::system::error_code;

public:
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);

    // What the line said, once the parser accepted all of it.
    void events(std::vector<ChatStreamDecoder::Event> &out) const
    {
        using Kind = ChatStreamDecoder::Event::Kind;
        if (!m_topIsObject)
            return;
        if (m_error) {
            out.push_back({Kind::Error, m_errorMessage});
            return;
        }
        if (!m_choiceIsObject)
            return;
        if (m_deltaIsObject && m_contentIsText && !m_content.empty())
            out.push_back({Kind::Piece, m_content});
        if (m_finished)
            out.push_back({Kind::Finished, {}});
    }

    bool on_document_begin(error_code &) { return true; }
    bool on_document_end(error_code &) { return true; }
    bool on_object_begin(error_code &error) { return enter(Value::Object, error); }
    bool on_object_end(std::size_t, error_code &) { return leave(); }
    bool on_array_begin(error_code &error) { return enter(Value::Array, error); }
    bool on_array_end(std::size_t, error_code &) { return leave(); }
    bool on_key_part(json::string_view part, std::size_t, error_code &)
    {
        if (keysMatter())
            m_key.append(part.data(), part.size());
        return true;
    }
    bool on_key(json::string_view last, std::size_t, error_code &)
    {
        if (keysMatter()) {
            const std::string_view key = m_key.empty() ? std::string_view(last.data(), last.size())
                                                       : std::string_view(m_key.append(last.data(), last.size()));
            m_member = memberOf(m_places[m_depth - 1], key);
            m_key.clear();
        }
        return true;
    }
    bool on_string_part(json::string_view part, std::size_t, error_code &)
    {
        m_parts.append(part.data(), part.size());
        return true;
    }
    bool on_string(json::string_view last, std::size_t, error_code &)
    {
        m_text = m_parts.empty() ? std::string_view(last.data(), last.size())
                                 : std::string_view(m_parts.append(last.data(), last.size()));
        take(next(), Value::Text);
        m_parts.clear();
        return true;
    }
    bool on_number_part(json::string_view, error_code &) { return true; }
    bool on_int64(std::int64_t, json::string_view, error_code &) { return scalar(Value::Other); }
    bool on_uint64(std::uint64_t, json::string_view, error_code &) { return scalar(Value::Other); }
    bool on_double(double, json::string_view, error_code &) { return scalar(Value::Other); }
    bool on_bool(bool, error_code &) { return scalar(Value::Other); }
    bool on_null(error_code &) { return scalar(Value::Null); }
    bool on_comment_part(json::string_view, error_code &) { return true; }
    bool on_comment(json::string_view, error_code &) { return true; }

private:
    // What a container is to Tovrin.
    enum class Place : unsigned char { Other, Top, Choices, Choice, Delta, Error };
    // What the value about to come is to Tovrin.
    enum class Member : unsigned char {
        Other,
        Document,
        Choices,
        Choice,
        Delta,
        Content,
        FinishReason,
        Error,
        Message
    };
    enum class Value : unsigned char { Object, Array, Text, Null, Other };

    static Member memberOf(Place place, std::string_view key)
    {
        switch (place) {
        case Place::Top:
            return key == "choices" ? Member::Choices : key == "error" ? Member::Error : Member::Other;
        case Place::Choice:
            return key == "delta" ? Member::Delta : key == "finish_reason" ? Member::FinishReason : Member::Other;
        case Place::Delta:
            return key == "content" ? Member::Content : Member::Other;
        case Place::Error:
            return key == "message" ? Member::Message : Member::Other;
        default:
            return Member::Other;
        }
    }

    bool keysMatter() const { return m_depth > 0 && m_places[m_depth - 1] != Place::Other; }

    // The member the next value is: by the key just read in an object, by its index in an array.
    Member next()
    {
        if (m_depth == 0)
            return Member::Document;
        if (m_places[m_depth - 1] == Place::Choices)
            return m_index[m_depth - 1]++ == 0 ? Member::Choice : Member::Other;
        const Member member = m_member;
        m_member = Member::Other;
        return member;
    }

    // A value starts: what it says, and for a container, what the values inside it are.
    Place take(Member member, Value value)
    {
        const bool object = value == Value::Object;
        switch (member) {
        case Member::Document:
            m_topIsObject = object;
            return object ? Place::Top : Place::Other;
        case Member::Choices: // a later "choices" replaces an earlier one
            m_choiceIsObject = m_deltaIsObject = m_contentIsText = m_finished = false;
            m_content.clear();
            return value == Value::Array ? Place::Choices : Place::Other;
        case Member::Choice:
            m_choiceIsObject = object;
            return object ? Place::Choice : Place::Other;
        case Member::Delta:
            m_deltaIsObject = object;
            m_contentIsText = false;
            m_content.clear();
            return object ? Place::Delta : Place::Other;
        case Member::Content:
            m_contentIsText = value == Value::Text;
            m_content = m_contentIsText ? std::string(m_text) : std::string();
            return Place::Other;
        case Member::FinishReason:
            m_finished = value != Value::Null;
            return Place::Other;
        case Member::Error:
            m_error = value != Value::Null;
            m_errorMessage = value == Value::Text ? std::string(m_text) : std::string();
            return object ? Place::Error : Place::Other;
        case Member::Message:
            m_errorMessage = value == Value::Text ? std::string(m_text) : std::string();
            return Place::Other;
        case Member::Other:
            return Place::Other;
        }
        return Place::Other;
    }

    bool enter(Value value, error_code &error)
    {
        if (m_depth == maxDepth) { // the parser's own depth limit is lower: never reached
            error = json::error::too_deep;
            return false;
        }
        m_places[m_depth] = take(next(), value);
        m_index[m_depth] = 0;
        ++m_depth;
        return true;
    }

    bool leave()
    {
        --m_depth;
        return true;
    }

    bool scalar(Value value)
    {
        take(next(), value);
        return true;
    }

    static constexpr int maxDepth = 64;
    Place m_places[maxDepth] = {};
    std::size_t m_index[maxDepth] = {};
    int m_depth = 0;
    Member m_member = Member::Other;
    std::string m_key;
    std::string m_parts;     // a string's text so far, when it comes in parts
    std::string_view m_text; // the string just read, while it is taken

    bool m_topIsObject = false;
    bool m_choiceIsObject = false;
    bool m_deltaIsObject = false;
    bool m_contentIsText = false;
    std::string m_content;
    bool m_finished = false;
    bool m_error = false;
    std::string m_errorMessage;
};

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
    json::basic_parser<LineReader> parser{json::parse_options()};
    boost::system::error_code error;
    const size_t used = parser.write_some(false, text.data(), text.size(), error);
    if (!error && used == text.size())
        parser.handler().events(out);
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
