#include "AnswerRelay.h"

#include "Reply.h"

#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <cstdio>

namespace asio = boost::asio;
namespace json = boost::json;
using boost::system::error_code;

namespace {

const std::string tooSlow = "The answer model took too long to answer. Try again in a moment.";
const std::string unreachable = "Tovrin's server can't reach its answer model right now. Try again in a moment.";
const std::string cut = "The answer model stopped before it finished. Try again.";

std::string chunk(const std::string &bytes)
{
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + bytes + "\r\n";
}

std::string statusLine(unsigned status)
{
    switch (status) {
    case 200:
        return "HTTP/1.1 200 OK\r\n";
    case 502:
        return "HTTP/1.1 502 Bad Gateway\r\n";
    default:
        return "HTTP/1.1 " + std::to_string(status) + " Error\r\n";
    }
}

} // namespace

AnswerRelay::AnswerRelay(asio::ip::tcp::socket socket, Loop &loop, UpstreamClient::Request request,
                         std::unique_ptr<AnswerSlots::Slot> slot, std::unique_ptr<AnswerObserver::Watch> watch)
    : m_socket(std::move(socket)), m_loop(loop), m_request(std::move(request)), m_slot(std::move(slot)),
      m_watch(std::move(watch)),
      m_timer(m_socket.get_executor())
{
}

// Every way out of a running relay passes through close(), which cancels the upstream transfer; a
// relay dropped without it is one whose loop is shutting down, with its upstream client gone first.
AnswerRelay::~AnswerRelay() = default;

void AnswerRelay::start()
{
    std::weak_ptr<AnswerRelay> weak = weak_from_this();
    UpstreamClient::Handlers handlers;
    handlers.head = [weak](long status) {
        if (auto self = weak.lock())
            self->onHead(status);
    };
    handlers.data = [weak](std::string bytes) {
        if (auto self = weak.lock())
            self->onData(std::move(bytes));
    };
    handlers.end = [weak](UpstreamClient::Outcome outcome) {
        if (auto self = weak.lock())
            self->onEnd(std::move(outcome));
    };
    // The relay lives while the client's socket has a read pending (or a write or a timer).
    m_upstream = m_loop.upstream.start(m_request, std::move(handlers));
    m_upstreamRunning = true;
    watchClient();
    armTimer();
}

void AnswerRelay::watchClient()
{
    m_socket.async_read_some(asio::buffer(m_readBuffer), [self = shared_from_this()](error_code error, size_t) {
        if (self->m_state == State::Closed)
            return;
        if (error) {
            self->close(); // gone: the upstream request is cancelled with us
            return;
        }
        self->watchClient(); // bytes after the request are not ours to read; keep watching
    });
}

// Each piece moves the deadline; the timer itself is re-armed only when it fires early, so a
// piece costs no timer cancel.
void AnswerRelay::armTimer()
{
    m_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_loop.services.config.llmTimeoutSeconds);
    if (!m_timerArmed)
        waitForDeadline();
}

void AnswerRelay::waitForDeadline()
{
    m_timerArmed = true;
    m_timer.expires_at(m_deadline);
    m_timer.async_wait([weak = weak_from_this()](error_code error) {
        auto self = weak.lock();
        if (!self)
            return;
        self->m_timerArmed = false;
        if (error || self->m_state == State::Closed || self->m_state == State::Ending)
            return;
        if (self->m_deadline > std::chrono::steady_clock::now()) {
            self->waitForDeadline();
            return;
        }
        self->fail(tooSlow);
    });
}

void AnswerRelay::onHead(long status)
{
    m_status = status;
}

void AnswerRelay::onData(std::string bytes)
{
    if (m_state == State::Closed || m_state == State::Ending)
        return;
    if (m_status < 200 || m_status > 299) {
        if (m_errorBody.size() < 64 * 1024)
            m_errorBody += bytes;
        return;
    }
    handle(m_decoder.feed(bytes));
}

void AnswerRelay::onEnd(UpstreamClient::Outcome outcome)
{
    m_upstreamRunning = false;
    if (m_state == State::Closed || m_state == State::Ending)
        return;
    if (m_status != 0 && (m_status < 200 || m_status > 299)) {
        std::string message = "The answer model returned an error (" + std::to_string(m_status) + ")";
        std::string detail = ChatStreamDecoder::errorMessage(m_errorBody);
        if (detail.size() > 300)
            detail = detail.substr(0, 300) + "…";
        if (detail.empty())
            fail(message + ".");
        else
            fail(message + ": " + detail +
                 (std::string_view(".!?").find(detail.back()) == std::string_view::npos ? "." : ""));
        return;
    }
    if (!outcome.ok) {
        if (outcome.timedOut)
            fail(tooSlow);
        else if (m_status == 0)
            fail(unreachable);
        else
            fail(cut);
        return;
    }
    handle(m_decoder.finish());
    if (m_state == State::Closed || m_state == State::Ending)
        return;
    if (m_state == State::Waiting && !m_sawDone) {
        fail(cut); // a complete body without a single piece or an end mark
        return;
    }
    end(); // servers that end the body without "[DONE]" are taken at their word
}

void AnswerRelay::handle(const std::vector<ChatStreamDecoder::Event> &events)
{
    for (const ChatStreamDecoder::Event &event : events) {
        if (m_state == State::Closed || m_state == State::Ending)
            return;
        switch (event.kind) {
        case ChatStreamDecoder::Event::Kind::Piece:
            armTimer();
            sendEvent(json::serialize(json::object{{"type", "text"}, {"text", event.text}}));
            if (m_watch)
                m_watch->piece(event.text);
            break;
        case ChatStreamDecoder::Event::Kind::Done:
            m_sawDone = true;
            m_loop.upstream.cancel(m_upstream); // nothing after the end mark matters
            m_upstreamRunning = false;
            end();
            return;
        case ChatStreamDecoder::Event::Kind::Error:
            m_loop.upstream.cancel(m_upstream);
            m_upstreamRunning = false;
            fail(event.text.empty() ? std::string("The answer model failed.")
                                    : "The answer model failed: " + event.text);
            return;
        }
    }
}

void AnswerRelay::sendHead()
{
    if (m_state != State::Waiting)
        return;
    m_state = State::Streaming;
    queue("HTTP/1.1 200 OK\r\n"
          "Content-Type: text/event-stream\r\n"
          "Cache-Control: no-cache\r\n"
          "Transfer-Encoding: chunked\r\n"
          "Connection: close\r\n\r\n");
}

void AnswerRelay::sendEvent(const std::string &json)
{
    sendHead();
    queue(chunk("data: " + json + "\n\n"));
}

void AnswerRelay::fail(const std::string &message)
{
    m_timer.cancel();
    if (m_upstreamRunning) {
        m_loop.upstream.cancel(m_upstream);
        m_upstreamRunning = false;
    }
    if (m_watch)
        m_watch->end(message);
    if (m_state == State::Waiting) {
        const Reply reply = Reply::error(502, message);
        m_state = State::Ending;
        queue(statusLine(reply.status) + "Content-Type: application/json\r\nContent-Length: " +
              std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body);
        return;
    }
    sendEvent(json::serialize(json::object{{"type", "error"}, {"message", message}}));
    end();
}

void AnswerRelay::end()
{
    m_timer.cancel();
    if (m_state == State::Ending || m_state == State::Closed)
        return;
    sendEvent(R"({"type":"done"})");
    if (m_watch)
        m_watch->end({});
    m_state = State::Ending;
    queue("0\r\n\r\n");
}

void AnswerRelay::queue(std::string bytes)
{
    if (m_state == State::Closed)
        return;
    m_unsent += bytes;
    if (m_unsent.size() > maxUnsent) {
        close(); // a client that does not read
        return;
    }
    flush();
}

void AnswerRelay::flush()
{
    if (m_writingNow || m_state == State::Closed)
        return;
    if (m_unsent.empty()) {
        if (m_state == State::Ending)
            close();
        return;
    }
    m_writing.swap(m_unsent);
    m_unsent.clear();
    m_writingNow = true;
    asio::async_write(m_socket, asio::buffer(m_writing), [self = shared_from_this()](error_code error, size_t) {
        self->m_writingNow = false;
        self->m_writing.clear();
        if (error) {
            self->close();
            return;
        }
        self->flush();
    });
}

void AnswerRelay::close()
{
    if (m_state == State::Closed)
        return;
    m_state = State::Closed;
    m_timer.cancel();
    if (m_upstreamRunning) {
        m_loop.upstream.cancel(m_upstream);
        m_upstreamRunning = false;
    }
    error_code ignored;
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
    m_slot.reset();
    m_watch.reset(); // ends the mirrored answer, when it had not ended
}
