#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The wire protocol of the local speech socket, as the desktop client speaks it: the query of the
// upgrade request, the client's control messages and the server's JSON events. Pure.
namespace ListenProtocol {

struct Options {
    bool interimResults = false;
    // Silence after the last word before an UtteranceEnd event; none: no such events.
    std::optional<int> utteranceEndMs;
    bool vadEvents = false;
    std::string language; // as asked ("en", "de-CH"); empty: the model's own
};

// The options of a query string ("a=1&b=2", without "?"), or why it is refused. Only 16 kHz mono
// linear16 audio is accepted; unknown parameters (model, smart_format, …) are ignored.
std::variant<Options, std::string> parseQuery(std::string_view query);

enum class Control { KeepAlive, CloseStream, Finalize, Other, NotJson };
// A text message from the client. Other: a JSON object of a type this server does not act on.
Control parseControl(std::string_view message);

// Times are seconds of audio from the start of the stream.
std::string results(const std::string &transcript, double start, double duration, bool isFinal, bool speechFinal);
std::string utteranceEnd(double lastWordEnd);
std::string speechStarted(double timestamp);

// A final as a reader wants it: the first letter upper-case, and a "?" at the end when the words
// open like a question ("how do you …", "is it …").
std::string polishFinal(std::string_view words);

} // namespace ListenProtocol
