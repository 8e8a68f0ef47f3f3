/*
 * Gathers the fixed keys and the caller's fields into one JSON object and writes it to the stream
 * as a single line.
 */
#include "Log.h"

#include <boost/json/serialize.hpp>

#include <chrono>
#include <ctime>

namespace {

std::string now()
{
    const auto at = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    // Keeps only the part below a second: 1700000000123 ms since the epoch leaves 123, printed as
    // .123Z.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", int(millis));
    return text;
}

} // namespace

void Log::write(Level level, std::string_view event, boost::json::object fields)
{
    if (!enabled(level))
        return;
    boost::json::object line;
    line.reserve(fields.size() + 3);
    line["time"] = now();
    line["level"] = ServerConfig::levelName(level);
    line["event"] = event;
    for (auto &field : fields)
        line[field.key()] = std::move(field.value());
    std::string text = boost::json::serialize(line);
    text += '\n';
    // Taken only once the text is complete, so threads queue for the write and flush, not for
    // serialising.
    std::lock_guard lock(m_mutex);
    std::fwrite(text.data(), 1, text.size(), m_out);
    std::fflush(m_out);
}
