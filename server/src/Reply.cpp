#include "Reply.h"

#include <boost/json/serialize.hpp>

Reply Reply::json(unsigned status, const boost::json::value &value)
{
    return {status, boost::json::serialize(value)};
}

Reply Reply::error(unsigned status, const std::string &message)
{
    return json(status, boost::json::object{{"error", message}});
}
