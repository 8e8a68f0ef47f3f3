#pragma once

#include "Reply.h"
#include "Services.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <optional>
#include <string>

// One client connection on its loop: reads requests (keep-alive), routes them, answers. Database
// work goes to the store pool and comes back to this loop; POST /answer hands the socket to an
// AnswerRelay. Headers are capped at 16 KiB and bodies at 1 MiB: a longer content-length is
// refused before any of the body is read. Idle connections time out after 30 s.
// Lives on its loop's thread, kept alive by its pending operations.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    static constexpr size_t maxHeader = 16 * 1024;
    static constexpr size_t maxBody = 1 << 20;

    HttpConnection(boost::asio::ip::tcp::socket socket, Loop &loop);
    void start();

private:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    void readHeader();
    void onHeader(boost::system::error_code error);
    void onBody(boost::system::error_code error);
    void route();
    // Runs `work` on a database worker and sends its reply from this loop; a database failure
    // becomes a 503 answer.
    void viaStore(std::function<Reply(Store &)> work);
    // As viaStore, for signed-in requests: 401 without a valid session.
    void withUser(std::function<void(std::shared_ptr<HttpConnection>, Store &, const Store::SessionUser &)> work);
    void startLogin();
    void speechToken();
    void answer();
    void release(const std::string &name);
    // /companion and below: the phone's page, pairing, its session and its event stream.
    void companion(std::string_view target);
    void send(const Reply &reply, bool close = false);
    void onWritten(bool close, boost::system::error_code error);
    void onLoop(std::function<void()> work);

    boost::beast::tcp_stream m_stream;
    Loop &m_loop;
    boost::beast::flat_buffer m_buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
    Request m_request;
    std::string m_client;
    std::shared_ptr<void> m_response; // the response being written
};
