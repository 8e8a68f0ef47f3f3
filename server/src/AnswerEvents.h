#pragma once

#include <string>
#include <string_view>

// The server-sent events of a streamed answer as the client reads them:
//   data: {"type":"<type>"}\n\n                  when `member` is empty, else
//   data: {"type":"<type>","<member>":<text as a JSON string>}\n\n
// `type` and `member` are the server's own names and are written as they are; `text` is escaped
// the way boost::json writes a string (\" \\ \b \f \n \r \t, other control characters as \u00XX,
// everything else as it is). Pure; appends to `out`, so a relay queues events without a string of
// its own per piece.
namespace AnswerEvents {

void append(std::string &out, std::string_view type, std::string_view member = {}, std::string_view text = {});

} // namespace AnswerEvents
