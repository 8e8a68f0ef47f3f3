#pragma once

#include "AnswerObserver.h"
#include "AnswerSlots.h"
#include "ChatStreamDecoder.h"
#include "Services.h"
#include "UpstreamClient.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string>

// One POST /answer after its checks: relays the model's streamed completion to the client as
// Tovrin's events, piece by piece, as they arrive. Owns the client's socket from here on, and
// closes it at the end (the answer is the connection's last exchange).
//
// Before the model's first piece any failure is a JSON error answer (502); after it, an "error"
// event. A read stays pending on the client's socket, so a client that goes away cancels the
// upstream request at once; a client whose unsent output passes 1 MiB is dropped the same way.
// Lives on its loop's thread, kept alive by its own pending operations.
class AnswerRelay : public std::enable_shared_from_this<AnswerRelay> {
public:
    static constexpr size_t maxUnsent = 1 << 20;

    AnswerRelay(boost::asio::ip::tcp::socket socket, Loop &loop, UpstreamClient::Request request,
                std::unique_ptr<AnswerSlots::Slot> slot, std::unique_ptr<AnswerObserver::Watch> watch = {});
    ~AnswerRelay();

    void start();

private:
    enum class State { Waiting, Streaming, Ending, Closed };

    void watchClient();
    void armTimer();
    void waitForDeadline();
    void onHead(long status);
    void onData(std::string bytes);
    void onEnd(UpstreamClient::Outcome outcome);
    void handle(const std::vector<ChatStreamDecoder::Event> &events);
    void fail(const std::string &message); // before the head: 502; after: an error event
    void sendHead();
    void sendEvent(const std::string &json);
    void end();
    void queue(std::string bytes);
    void flush();
    void close();

    boost::asio::ip::tcp::socket m_socket;
    Loop &m_loop;
    UpstreamClient::Request m_request;
    std::unique_ptr<AnswerSlots::Slot> m_slot;
    std::unique_ptr<AnswerObserver::Watch> m_watch; // sees each piece sent and the end
    boost::asio::steady_timer m_timer;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_timerArmed = false;
    UpstreamClient::Id m_upstream = 0;
    bool m_upstreamRunning = false;
    State m_state = State::Waiting;
    long m_status = 0;
    std::string m_errorBody;
    ChatStreamDecoder m_decoder;
    bool m_sawDone = false;
    std::string m_unsent;
    std::string m_writing;
    bool m_writingNow = false;
    char m_readBuffer[512];
};
