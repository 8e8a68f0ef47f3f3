#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <utility>
#include <vector>

// A whole answer, JSON unless said otherwise. Every error answer is {"error": message}, a
// message for the user.
struct Reply {
    unsigned status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers; // added as given

    static Reply json(unsigned status, const boost::json::value &value);
    static Reply error(unsigned status, const std::string &message);
};
