#pragma once

#include "Reply.h"
#include "Services.h"
#include "speech/ListenProtocol.h"
#include "speech/SpeechModel.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <memory>
#include <string>
#include <variant>

class LocalSpeech;

// One local speech socket (GET /v1/listen upgraded): binary frames of 16-bit mono PCM in,
// JSON events out. Audio is decoded on the speech workers, in order, through a strand of its
// own; events come back to this loop to be written. Reading pauses while more than a few seconds
// of audio wait for the decoder, so a fast sender can't grow memory. Closes with a reason on
// bad input (1007), 10 s without any message (1008) or a decoder failure (1011).
// Lives on its loop's thread, kept alive by its pending operations.
class ListenSession : public std::enable_shared_from_this<ListenSession> {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    // What a valid upgrade request brings.
    struct Admission {
        ListenProtocol::Options options;
        SpeechModel::Lease lease;
    };
    // The checks before the upgrade: a WebSocket request, a query the service supports, a live
    // ticket in "Authorization: Bearer …" (or "Token …"), a free decoder. Else the HTTP answer.
    static std::variant<Admission, Reply> admit(const Request &request, LocalSpeech &speech, int64_t now);

    // `connection` is the HTTP connection's lease on the server's connection limits, held while
    // the socket lives.
    ListenSession(boost::asio::ip::tcp::socket socket, LocalSpeech &speech, Admission admission,
                  std::shared_ptr<void> connection);
    ~ListenSession();
    void start(Request request);

    static constexpr size_t maxFrame = 1 << 20;
    static constexpr size_t maxPendingBytes = 16000 * 2 * 4; // 4 s of audio

private:
    using Events = std::vector<SpeechDecoder::Event>;

    void read();
    void onRead(boost::system::error_code error);
    void audio(std::shared_ptr<std::vector<int16_t>> samples, size_t bytes);
    void control(std::string_view text);
    // Runs decoder work on the speech strand; its events come back to deliver().
    void decode(std::function<Events(SpeechDecoder &)> work, size_t bytes, bool thenClose);
    void deliver(const Events &events, size_t bytes);
    void queue(std::string message);
    void write();
    void fail(boost::beast::websocket::close_code code, std::string reason);
    void armIdle();

    boost::beast::websocket::stream<boost::beast::tcp_stream> m_ws;
    boost::asio::strand<boost::asio::thread_pool::executor_type> m_work;
    boost::asio::steady_timer m_idle;
    boost::beast::flat_buffer m_buffer;
    ListenProtocol::Options m_options;
    SpeechModel::Lease m_lease; // its decoder is touched only on m_work
    std::shared_ptr<void> m_connection;

    std::deque<std::string> m_outbox;
    bool m_writing = false;
    bool m_reading = false;
    bool m_ending = false; // no more input is taken
    bool m_closed = false;
    // Once set, the socket closes with it when the outbox is written.
    std::optional<boost::beast::websocket::close_reason> m_closeReason;
    size_t m_pending = 0; // audio bytes handed to the decoder, not yet decoded
};
