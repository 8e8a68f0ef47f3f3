#pragma once

#include "AnswerObserver.h"
#include "AnswerSlots.h"
#include "ChatStreamDecoder.h"
#include "Services.h"
#include "UpstreamClient.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <optional>
#include <string>

// One POST /answer after its checks: relays the model's streamed completion to the client as
// Tovrin's events, as pieces arrive. Owns the client's socket from here on, and closes it at the
// end (the answer is the connection's last exchange).
//
// The answer is a Beast response written through a serializer in chunked encoding: whatever is
// queued while a write is under way goes out as one chunk in the next write, so a fast model
// costs one write per wake-up, not one per piece. The upstream is read on this loop (its
// UpstreamClient), so a piece goes from the model's socket to the client's without a thread hop.
//
// Before the model's first piece a failure is a JSON error answer; after it an "error" event and
// "done". A body that ends without the model's end mark ("[DONE]" or a finish reason) is a
// failure, not a complete answer. What the model said about an error goes to the log only; the
// client gets a fixed sentence. A read stays pending on the client's socket, so a client that goes
// away cancels the upstream request at once; one that only half-closes (shuts down its sending
// side) still gets its answer. A client whose unsent output passes 1 MiB is dropped.
// Lives on its loop's thread, kept alive by its own pending operations; listed in its loop's
// `answers` while it runs, so a stopping server can end it with a final event.
class AnswerRelay : public std::enable_shared_from_this<AnswerRelay> {
public:
    static constexpr size_t maxUnsent = 1 << 20;
    static inline const std::string serviceFailed = "The answer service failed. Try again in a moment.";
    static inline const std::string restarting = "The server is restarting. Ask again in a moment.";

    struct Ask {
        int64_t userId = 0;
        UpstreamClient::Request request;
        std::unique_ptr<AnswerSlots::Slot> slot;
        std::unique_ptr<AnswerObserver::Watch> watch; // sees each piece sent and the end; may be none
        std::shared_ptr<void> lease;                  // the connection's place under the connection caps
        // For the request's log line, written when the answer ends.
        uint64_t requestId = 0;
        std::string client;
        std::chrono::steady_clock::time_point started;
    };

    AnswerRelay(boost::asio::ip::tcp::socket socket, Loop &loop, Ask ask);
    ~AnswerRelay();

    void start();
    // The server is stopping: end now with the restart message. On the relay's loop.
    void shutDown();

private:
    enum class State { Waiting, Streaming, Ending, Closed };
    using StreamResponse = boost::beast::http::response<boost::beast::http::buffer_body>;

    void watchClient();
    void watchForReset();
    void onClientEof();
    void armTimer();
    void waitForDeadline();
    void onHead(long status);
    void onData(std::string_view bytes);
    void onEnd(UpstreamClient::Outcome outcome);
    void handle(const std::vector<ChatStreamDecoder::Event> &events);
    // Before the head: a JSON answer with `status`; after: an error event and done. `detail` is
    // for the log only.
    void fail(const std::string &message, const std::string &detail, unsigned status = 502);
    void end();
    void appendEvent(std::string_view type, std::string_view member, std::string_view text);
    void appendComment();
    void flush();
    void onWritten(boost::system::error_code error);
    void close();
    void stopUpstream();
    void endWatch(const std::string &error); // empty: a whole answer

    boost::asio::ip::tcp::socket m_socket;
    Loop &m_loop;
    Ask m_ask;
    boost::asio::steady_timer m_timer;
    std::chrono::steady_clock::time_point m_deadline;
    std::chrono::steady_clock::time_point m_started;
    bool m_timerArmed = false;
    UpstreamClient::Id m_upstream = 0;
    bool m_upstreamRunning = false;
    State m_state = State::Waiting;
    long m_status = 0;
    std::string m_errorBody;
    ChatStreamDecoder m_decoder;
    bool m_sawEndMark = false;
    bool m_clientEof = false;
    std::string m_clientMessage; // the error the client was sent
    StreamResponse m_response;
    std::optional<boost::beast::http::response_serializer<boost::beast::http::buffer_body>> m_serializer;
    std::shared_ptr<boost::beast::http::response<boost::beast::http::string_body>> m_errorResponse;
    std::string m_unsent;
    std::string m_writing;
    bool m_writingNow = false;
    bool m_lastWritten = false;
    size_t m_bytesSent = 0;
    char m_readBuffer[512];
};
