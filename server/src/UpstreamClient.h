#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Outbound HTTP(S) and SMTP(S) through libcurl's multi interface, driven by one I/O loop: curl's
// socket and timer callbacks become Asio waits on that loop (curl_multi_socket_action), so the
// work per wake-up is for the sockets that are ready, not for every transfer, and a cancel closes
// the upstream connection at once. Certificates and host names are verified against the system's
// CA store; the proxy variables (HTTPS_PROXY, NO_PROXY, …) are honoured as curl reads them.
//
// One per loop; start() and cancel() only on that loop's thread. Handlers run on the loop, right
// after the wake-up for the upstream socket that brought their news (never from within start(),
// cancel() or a curl callback, so they may start and cancel transfers), in order: head, any
// number of data (all bytes of one wake-up at once), then end. After cancel() no handler of that
// transfer runs. Destroying the client cancels every transfer.
class UpstreamClient {
public:
    struct Request {
        std::string url;
        std::vector<std::string> headers;
        std::optional<std::string> body; // HTTP: POST this; SMTP: the message to upload
        // SMTP only.
        bool smtp = false;
        std::string mailFrom;
        std::vector<std::string> mailTo;
        bool requireTls = false; // refuse to go on without TLS (STARTTLS for smtp://)
        long timeoutMs = 0;      // whole transfer; 0: none
        long connectTimeoutMs = 10'000;
    };

    struct Outcome {
        bool ok = false;
        bool timedOut = false;
        bool couldNotConnect = false;
        std::string detail; // libcurl's description, for the operator's eyes
    };

    struct Handlers {
        std::function<void(long status)> head;            // HTTP: with the first body bytes, or at the end
        std::function<void(std::string_view bytes)> data; // the bytes are valid during the call only
        std::function<void(Outcome)> end;
    };

    using Id = uint64_t;

    explicit UpstreamClient(boost::asio::io_context &loop);
    ~UpstreamClient();
    UpstreamClient(const UpstreamClient &) = delete;
    UpstreamClient &operator=(const UpstreamClient &) = delete;

    Id start(Request request, Handlers handlers);
    void cancel(Id id);

    // A whole exchange: status (0 when none came), body (the first MB) and outcome.
    void fetch(Request request, std::function<void(long status, std::string body, Outcome outcome)> done);

private:
    class Impl;
    std::unique_ptr<Impl> d;
};
