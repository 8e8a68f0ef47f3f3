#include "Reply.h"

#include <boost/json/serialize.hpp>

Reply Reply::json(unsigned status, const boost::json::value &value)
{
    Reply reply;
    reply.status = status;
    reply.body = boost::json::serialize(value);
    return reply;
}

Reply Reply::error(unsigned status, const std::string &message)
{
    return json(status, boost::json::object{{"error", message}});
}
