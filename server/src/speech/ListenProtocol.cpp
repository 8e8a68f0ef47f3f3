/*
 * Translates between the speech socket's text and plain values, keeping no state between calls.
 * The upgrade query becomes options or a refusal message, and a client text message becomes a
 * control code. In the other direction, decoder timings and words are turned into JSON strings
 * ready to send, with times rounded on the way. Final transcripts can be polished for reading
 * before they are put into a result.
 */
#include "speech/ListenProtocol.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace json = boost::json;

namespace ListenProtocol {

namespace {

std::optional<bool> boolean(std::string_view value)
{
    if (value == "true")
        return true;
    if (value == "false")
        return false;
    return std::nullopt;
}

// The whole value must be a decimal integer: "1000" passes, while "1000ms" stops early at 'm' and
// is refused. An empty value, a leading '+' and a number too large for int are refused as well.
std::optional<int> number(std::string_view value)
{
    int result = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), result);
    if (error != std::errc() || end != value.data() + value.size())
        return std::nullopt;
    return result;
}

// Seconds rounded to milliseconds, as JSON numbers.
double seconds(double value)
{
    // 1.23456 becomes 1.235, which keeps long binary fractions out of the messages.
    return std::round(value * 1000.0) / 1000.0;
}

// Words that open a question when they come first.
constexpr std::array questionOpeners{
    "who", "what",  "when", "where", "why", "how", "which", "whose",    "whom",    "is",     "are",
    "was", "were",  "do",   "does",  "did", "can", "could", "would",    "will",    "should", "shall",
    "may", "might", "have", "has",   "had", "am",  "tell",  "describe", "explain",
};

} // namespace

// Works through the pairs from left to right, so a repeated option takes its last value, and the
// first bad value ends the parse with its message. Values are compared as written, without
// percent-decoding.
std::variant<Options, std::string> parseQuery(std::string_view query)
{
    Options options;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Advances before the pair is examined, so the `continue` for an empty pair, as in
        // "a=1&&b=2", can't loop on the same text.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty())
            continue;
        const size_t eq = pair.find('=');
        const std::string_view key = pair.substr(0, eq);
        // A key without '=' gets an empty value, so a bare "channels" is refused just like
        // "channels=".
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (key == "encoding") {
            if (value != "linear16")
                return std::string("Only linear16 audio is supported.");
        } else if (key == "sample_rate") {
            if (value != "16000")
                return std::string("Only 16000 Hz audio is supported.");
        } else if (key == "channels") {
            if (value != "1")
                return std::string("Only one audio channel is supported.");
        } else if (key == "interim_results") {
            const auto flag = boolean(value);
            if (!flag)
                return std::string("interim_results must be true or false.");
            options.interimResults = *flag;
        } else if (key == "vad_events") {
            const auto flag = boolean(value);
            if (!flag)
                return std::string("vad_events must be true or false.");
            options.vadEvents = *flag;
        } else if (key == "utterance_end_ms") {
            const auto ms = number(value);
            // Both ends are allowed: 1000 and 5000 pass, 999 and 5001 don't.
            if (!ms || *ms < 1000 || *ms > 5000)
                return std::string("utterance_end_ms must be a whole number from 1000 to 5000.");
            options.utteranceEndMs = *ms;
        } else if (key == "language") {
            options.language = std::string(value);
        } else if (key == "endpointing") {
            // The decoder's own voice detection ends utterances; the value is only checked.
            if (value != "false" && (!number(value) || *number(value) < 10))
                return std::string("endpointing must be false or a number of milliseconds.");
        }
    }
    return options;
}

// The error_code overload reports bad JSON without throwing. Valid JSON that isn't an object, or
// whose "type" is absent or not a string, counts as Other, so it is told apart from text that
// can't be parsed.
Control parseControl(std::string_view message)
{
    boost::system::error_code error;
    const json::value value = json::parse(message, error);
    if (error)
        return Control::NotJson;
    const json::object *object = value.if_object();
    const json::value *type = object ? object->if_contains("type") : nullptr;
    if (!type || !type->is_string())
        return Control::Other;
    const json::string &name = type->as_string();
    if (name == "KeepAlive")
        return Control::KeepAlive;
    if (name == "CloseStream")
        return Control::CloseStream;
    if (name == "Finalize")
        return Control::Finalize;
    return Control::Other;
}

std::string results(const std::string &transcript, double start, double duration, bool isFinal, bool speechFinal)
{
    // The transcript goes through the serializer, which escapes quotes and control characters in
    // it.
    return json::serialize(json::object{
        {"type", "Results"},
        {"channel_index", json::array{0, 1}},
        {"start", seconds(start)},
        {"duration", seconds(duration)},
        {"is_final", isFinal},
        {"speech_final", speechFinal},
        {"channel", json::object{{"alternatives", json::array{json::object{{"transcript", transcript}}}}}},
    });
}

std::string utteranceEnd(double lastWordEnd)
{
    return json::serialize(json::object{
        {"type", "UtteranceEnd"}, {"channel", json::array{0, 1}}, {"last_word_end", seconds(lastWordEnd)}});
}

std::string speechStarted(double timestamp)
{
    return json::serialize(
        json::object{{"type", "SpeechStarted"}, {"channel", json::array{0}}, {"timestamp", seconds(timestamp)}});
}

// "  how do you do " becomes "How do you do?", and "it works" becomes "It works". Input of nothing
// but spaces comes back empty, before front() and back() are used.
std::string polishFinal(std::string_view words)
{
    while (!words.empty() && words.front() == ' ')
        words.remove_prefix(1);
    while (!words.empty() && words.back() == ' ')
        words.remove_suffix(1);
    std::string text(words);
    if (text.empty())
        return text;
    // Taken before the capital is set, because the openers are in lower case. The whole first word
    // has to match, so "whatever" doesn't count as "what".
    const std::string first = text.substr(0, text.find(' '));
    const bool question = std::any_of(questionOpeners.begin(), questionOpeners.end(),
                                      [&](const char *opener) { return first == opener; });
    // Only ASCII letters are changed; the first byte of a multi-byte UTF-8 character lies outside
    // this range and stays intact.
    if (text.front() >= 'a' && text.front() <= 'z')
        text.front() = char(text.front() - 'a' + 'A');
    if (question && text.back() != '?')
        text += '?';
    return text;
}

} // namespace ListenProtocol
