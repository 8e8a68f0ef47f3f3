#pragma once

#include <boost/json/value.hpp>

#include <string>

// A whole JSON answer. Every error answer is {"error": message}, a message for the user.
struct Reply {
    unsigned status = 200;
    std::string body;

    static Reply json(unsigned status, const boost::json::value &value);
    static Reply error(unsigned status, const std::string &message);
};
