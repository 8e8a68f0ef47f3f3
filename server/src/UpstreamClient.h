#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Outbound HTTP(S) and SMTP(S) through libcurl's multi interface, on one thread of its own that
// sleeps in curl_multi_poll and is woken by curl_multi_wakeup for new work and cancellations.
// (A thread rather than curl's socket callbacks on the I/O loop: the loop stays plain Asio, and
// a cancel is one wake-up away.) Certificates and host names are verified against the system's
// CA store; the proxy variables (HTTPS_PROXY, NO_PROXY, …) are honoured as curl reads them.
//
// start() and cancel() may be called from any thread. Handlers run on the executor given to
// start(), in order: head, any number of data, then end, unless the transfer is cancelled, after
// which none is called that was not already posted. The client must outlive its transfers'
// handlers only in the sense that destroying it cancels every transfer.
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
        std::function<void(long status)> head; // HTTP: with the first body bytes, or at the end
        std::function<void(std::string bytes)> data;
        std::function<void(Outcome)> end;
    };

    using Id = uint64_t;

    UpstreamClient();
    ~UpstreamClient();
    UpstreamClient(const UpstreamClient &) = delete;
    UpstreamClient &operator=(const UpstreamClient &) = delete;

    Id start(Request request, boost::asio::any_io_executor executor, Handlers handlers);
    void cancel(Id id);

    // A whole exchange: status (0 when none came), body and outcome, on `executor`.
    void fetch(Request request, boost::asio::any_io_executor executor,
               std::function<void(long status, std::string body, Outcome outcome)> done);

private:
    class Impl;
    std::unique_ptr<Impl> d;
};
