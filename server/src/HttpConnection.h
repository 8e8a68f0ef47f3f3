#pragma once

#include "ConnectionLimits.h"
#include "Reply.h"
#include "Services.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One client connection on its loop: reads requests (keep-alive), routes them, answers. Database
// work goes to the store pool with copies of what it needs and comes back to this loop; POST
// /answer hands the socket to an AnswerRelay (GET /v1/listen, in local speech mode, to a
// ListenSession). Headers are capped at 16 KiB and bodies at 1 MiB: a
// longer content-length is refused before any of the body is read. Idle connections time out
// after 30 s. Every answer is a JSON Reply ({"error": …} for failures) written through send(),
// which also writes the request's log line and counts it. HEAD is answered wherever GET is.
// A request over an in-process limit is refused before any database work, and the connection's
// next request waits refusalPause.
// Lives on its loop's thread, kept alive by its pending operations; holds its connection lease.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    static constexpr size_t maxHeader = 16 * 1024;
    static constexpr size_t maxBody = 1 << 20;
    // After the in-process limiter refuses a request, the connection's next request is read only
    // this much later: a client flooding over keep-alive gets a few refusals a second per
    // connection instead of the loop's full attention, at the cost of a timer.
    static constexpr auto refusalPause = std::chrono::milliseconds(500);

    HttpConnection(boost::asio::ip::tcp::socket socket, Loop &loop, ConnectionLimits::Lease lease);
    void start();

    // Every route's name, for the metrics.
    static std::vector<std::string> routeNames();

private:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    struct Route;
    static const std::vector<Route> &routes();

    void readHeader();
    void onHeader(boost::system::error_code error);
    void onBody(boost::system::error_code error);
    void route();

    // The routes (see routes() in the .cpp for the table).
    void health();
    void ready();
    void startLogin();
    void verifyLogin();
    void signOut();
    void me();
    void usage();
    void speechToken();
    void listen();
    void answer();
    void release();
    void companion();

    // Runs `work` on a database worker and sends its reply from this loop; a database failure, a
    // full queue or a hung database becomes a 503 answer. `work` must carry copies of what it
    // needs: it runs on another thread.
    void viaStore(std::function<Reply(Store &)> work);
    // As viaStore, for signed-in requests: 401 without a valid session. A Reply with status 0
    // from `work` means "go on": `then` runs on this loop with the user.
    void withUser(std::function<Reply(Store &, const Store::SessionUser &)> work,
                  std::function<void(const Store::SessionUser &)> then = {});
    // Whether the in-process limiter lets this request through; answers 429 when not.
    bool allowed(const char *limit, const std::string &key, int64_t perWindow, int64_t windowSeconds,
                 const std::string &message);
    void send(const Reply &reply, bool close = false);
    void onWritten(bool close, boost::system::error_code error);
    void onLoop(std::function<void()> work);
    void logRequest(unsigned status, size_t bytes);

    boost::beast::tcp_stream m_stream;
    Loop &m_loop;
    ConnectionLimits::Lease m_lease;
    boost::asio::ip::address m_peer;
    boost::beast::flat_buffer m_buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
    Request m_request;
    std::string m_clientAddress; // the client's address as resolved (a trusted proxy looked through)
    std::string m_client;        // the key limits count it under
    std::string m_route = "other";
    uint64_t m_requestId = 0;
    std::chrono::steady_clock::time_point m_started;
    std::shared_ptr<void> m_response; // the response being written
    boost::asio::steady_timer m_pause;
    bool m_refused = false; // the limiter refused this request: pause before the next
};
