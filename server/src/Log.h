#pragma once

#include "ServerConfig.h"

#include <boost/json/object.hpp>

#include <cstdio>
#include <mutex>
#include <string_view>

// The server's log: one JSON object per line on standard error, written whole under a lock, so
// lines from several threads never interleave. Every line has "time" (UTC, ISO 8601 with
// milliseconds), "level" and "event"; "request" lines are the access log. Callers never pass a
// token, a code, an e-mail body or a request body: the fields are chosen at each call. Thread-safe.
class Log {
public:
    using Level = ServerConfig::LogLevel;

    explicit Log(Level level, std::FILE *out = stderr) : m_level(level), m_out(out) {}

    bool enabled(Level level) const { return int(level) <= int(m_level); }
    void write(Level level, std::string_view event, boost::json::object fields = {});

    void error(std::string_view event, boost::json::object fields = {})
    {
        write(Level::Error, event, std::move(fields));
    }
    void warn(std::string_view event, boost::json::object fields = {}) { write(Level::Warn, event, std::move(fields)); }
    void info(std::string_view event, boost::json::object fields = {}) { write(Level::Info, event, std::move(fields)); }
    void debug(std::string_view event, boost::json::object fields = {})
    {
        write(Level::Debug, event, std::move(fields));
    }

private:
    const Level m_level;
    std::FILE *m_out;
    std::mutex m_mutex;
};
