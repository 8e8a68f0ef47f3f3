#include "AnswerRelay.h"

#include "AnswerEvents.h"
#include "Reply.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

const std::string tooSlow = "The answer model took too long to answer. Try again in a moment.";
const std::string unreachable = "Tovrin's server can't reach its answer model right now. Try again in a moment.";
const std::string cut = "The answer model stopped before it finished. Try again.";

} // namespace

AnswerRelay::AnswerRelay(asio::ip::tcp::socket socket, Loop &loop, Ask ask)
    : m_socket(std::move(socket)), m_loop(loop), m_ask(std::move(ask)), m_timer(m_socket.get_executor()),
      m_started(std::chrono::steady_clock::now()), m_response(http::status::ok, 11)
{
    m_response.set(http::field::content_type, "text/event-stream");
    m_response.set(http::field::cache_control, "no-cache");
    m_response.keep_alive(false);
    m_response.chunked(true);
}

// Every way out of a running relay passes through close(), which cancels the upstream transfer; a
// relay dropped without it is one whose loop is shutting down, with its upstream client gone first.
AnswerRelay::~AnswerRelay()
{
    m_loop.answers.erase(this);
}

void AnswerRelay::start()
{
    m_loop.answers.insert(this);
    std::weak_ptr<AnswerRelay> weak = weak_from_this();
    UpstreamClient::Handlers handlers;
    handlers.head = [weak](long status) {
        if (auto self = weak.lock())
            self->onHead(status);
    };
    handlers.data = [weak](std::string_view bytes) {
        if (auto self = weak.lock())
            self->onData(bytes);
    };
    handlers.end = [weak](UpstreamClient::Outcome outcome) {
        if (auto self = weak.lock())
            self->onEnd(std::move(outcome));
    };
    // The relay lives while the client's socket has a read pending (or a write or a timer).
    m_upstream = m_loop.upstream.start(m_ask.request, std::move(handlers));
    m_upstreamRunning = true;
    m_loop.services.metrics.answerStarted();
    watchClient();
    armTimer();
}

void AnswerRelay::shutDown()
{
    if (m_state == State::Closed || m_state == State::Ending)
        return;
    fail(restarting, "server stopping", 503);
}

void AnswerRelay::watchClient()
{
    m_socket.async_read_some(asio::buffer(m_readBuffer), [self = shared_from_this()](error_code error, size_t) {
        if (self->m_state == State::Closed)
            return;
        if (error == asio::error::eof) {
            self->onClientEof();
            return;
        }
        if (error) {
            self->close(); // gone: the upstream request is cancelled with us
            return;
        }
        self->watchClient(); // bytes after the request are not ours to read; keep watching
    });
}

// The client shut down its side: it may have left, or only half-closed and still be reading. Send
// it something harmless (the head, or a comment line) and watch for the reset a closed peer
// answers with; a half-closed one reads on.
void AnswerRelay::onClientEof()
{
    m_clientEof = true;
    if (m_state == State::Ending)
        return watchForReset(); // the end is queued: nothing may follow it
    if (m_state == State::Waiting)
        m_state = State::Streaming; // the head goes now; a later failure is an error event
    appendComment();
    flush();
    watchForReset();
}

void AnswerRelay::watchForReset()
{
    m_socket.async_wait(asio::socket_base::wait_error, [self = shared_from_this()](error_code error) {
        if (self->m_state == State::Closed || error == asio::error::operation_aborted)
            return;
        self->close();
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
        self->fail(tooSlow, "no piece within the time-out");
    });
}

void AnswerRelay::onHead(long status)
{
    m_status = status;
}

void AnswerRelay::onData(std::string_view bytes)
{
    if (m_state == State::Closed || m_state == State::Ending)
        return;
    if (m_status < 200 || m_status > 299) {
        if (m_errorBody.size() < 64 * 1024)
            m_errorBody += bytes;
        return;
    }
    handle(m_decoder.feed(bytes));
    flush(); // everything this wake-up brought, in one write
}

void AnswerRelay::onEnd(UpstreamClient::Outcome outcome)
{
    m_upstreamRunning = false;
    if (m_state == State::Closed || m_state == State::Ending)
        return;
    if (m_status != 0 && (m_status < 200 || m_status > 299)) {
        std::string detail = ChatStreamDecoder::errorMessage(m_errorBody);
        if (detail.size() > 2000)
            detail.resize(2000);
        fail(serviceFailed, "status " + std::to_string(m_status) + (detail.empty() ? "" : ": " + detail));
        return;
    }
    if (!outcome.ok) {
        if (outcome.timedOut)
            fail(tooSlow, outcome.detail);
        else if (m_status == 0)
            fail(unreachable, outcome.detail);
        else
            fail(cut, outcome.detail);
        return;
    }
    handle(m_decoder.finish());
    if (m_state == State::Closed || m_state == State::Ending)
        return;
    if (!m_sawEndMark) {
        fail(cut, "the body ended without [DONE] or a finish reason");
        return;
    }
    end();
}

void AnswerRelay::handle(const std::vector<ChatStreamDecoder::Event> &events)
{
    for (const ChatStreamDecoder::Event &event : events) {
        if (m_state == State::Closed || m_state == State::Ending)
            return;
        switch (event.kind) {
        case ChatStreamDecoder::Event::Kind::Piece:
            armTimer();
            if (m_state == State::Waiting) {
                m_state = State::Streaming;
                m_loop.services.metrics.firstToken(std::chrono::steady_clock::now() - m_started);
            }
            appendEvent("text", "text", event.text);
            m_loop.services.metrics.piece();
            if (m_ask.watch)
                m_ask.watch->piece(event.text);
            break;
        case ChatStreamDecoder::Event::Kind::Finished:
            m_sawEndMark = true; // a usage record or "[DONE]" may still follow
            break;
        case ChatStreamDecoder::Event::Kind::Done:
            m_sawEndMark = true;
            stopUpstream(); // nothing after the end mark matters
            end();
            return;
        case ChatStreamDecoder::Event::Kind::Error:
            stopUpstream();
            fail(serviceFailed, "error event: " + event.text);
            return;
        }
    }
}

void AnswerRelay::appendEvent(std::string_view type, std::string_view member, std::string_view text)
{
    AnswerEvents::append(m_unsent, type, member, text);
    if (m_unsent.size() > maxUnsent)
        close(); // a client that does not read
}

void AnswerRelay::appendComment()
{
    m_unsent += ":\n\n";
}

void AnswerRelay::fail(const std::string &message, const std::string &detail, unsigned status)
{
    m_timer.cancel();
    stopUpstream();
    m_loop.services.metrics.upstreamError();
    if (status != 503)
        m_loop.services.log.warn("upstream failure", {{"request", m_ask.requestId},
                                                      {"user", m_ask.userId},
                                                      {"status", m_status},
                                                      {"detail", detail},
                                                      {"told", message}});
    m_clientMessage = message;
    if (m_state == State::Waiting) {
        m_state = State::Ending;
        const Reply reply = Reply::error(status, message);
        m_errorResponse = std::make_shared<http::response<http::string_body>>(http::status(reply.status), 11);
        m_errorResponse->set(http::field::content_type, "application/json");
        m_errorResponse->set(http::field::cache_control, "no-store");
        if (status == 503)
            m_errorResponse->set(http::field::retry_after, "5");
        m_errorResponse->keep_alive(false);
        m_errorResponse->body() = reply.body;
        m_errorResponse->prepare_payload();
        endWatch(message);
        flush();
        return;
    }
    appendEvent("error", "message", message);
    m_state = State::Streaming; // so end() below writes done
    end();
}

void AnswerRelay::end()
{
    m_timer.cancel();
    if (m_state == State::Ending || m_state == State::Closed)
        return;
    appendEvent("done", "", "");
    m_state = State::Ending;
    endWatch(m_clientMessage);
    flush();
}

void AnswerRelay::endWatch(const std::string &error)
{
    if (m_ask.watch)
        m_ask.watch->end(error);
    m_ask.watch.reset();
}

void AnswerRelay::flush()
{
    if (m_writingNow || m_state == State::Closed)
        return;
    auto done = [self = shared_from_this()](error_code error, size_t) { self->onWritten(error); };
    if (m_errorResponse) {
        m_writingNow = true;
        m_lastWritten = true;
        http::async_write(m_socket, *m_errorResponse, std::move(done));
        return;
    }
    if (m_state == State::Waiting)
        return; // nothing to say yet
    if (!m_serializer)
        m_serializer.emplace(m_response);
    if (!m_unsent.empty()) {
        m_writing.swap(m_unsent);
        m_unsent.clear();
        m_response.body().data = m_writing.data();
        m_response.body().size = m_writing.size();
        m_response.body().more = true;
    } else if (m_state == State::Ending && !m_lastWritten) {
        m_response.body().data = nullptr;
        m_response.body().size = 0;
        m_response.body().more = false; // the last chunk
        m_lastWritten = true;
    } else {
        if (m_lastWritten)
            close();
        return;
    }
    m_writingNow = true;
    http::async_write(m_socket, *m_serializer, std::move(done));
}

void AnswerRelay::onWritten(error_code error)
{
    m_writingNow = false;
    m_bytesSent += m_writing.size();
    m_writing.clear();
    if (error == http::error::need_buffer)
        error = {}; // the serializer wrote this buffer and wants the next
    if (error) {
        close();
        return;
    }
    if (m_lastWritten && m_unsent.empty() && (m_errorResponse || m_serializer->is_done())) {
        close();
        return;
    }
    flush();
}

void AnswerRelay::stopUpstream()
{
    if (m_upstreamRunning) {
        m_loop.upstream.cancel(m_upstream);
        m_upstreamRunning = false;
    }
}

void AnswerRelay::close()
{
    if (m_state == State::Closed)
        return;
    m_state = State::Closed;
    m_timer.cancel();
    stopUpstream();
    error_code ignored;
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
    m_ask.slot.reset();
    m_ask.watch.reset(); // ends the mirrored answer, when it had not ended
    m_ask.lease.reset();
    m_loop.answers.erase(this);
    Services &services = m_loop.services;
    services.metrics.answerEnded();
    const unsigned status = m_errorResponse ? unsigned(m_errorResponse->result_int()) : 200;
    const auto took = std::chrono::steady_clock::now() - m_ask.started;
    services.metrics.request(services.metrics.route("/answer"), status, took);
    services.log.info("request", {{"request", m_ask.requestId},
                                  {"client", m_ask.client},
                                  {"method", "POST"},
                                  {"route", "/answer"},
                                  {"status", status},
                                  {"ms", std::chrono::duration<double, std::milli>(took).count()},
                                  {"bytes", m_bytesSent},
                                  {"outcome", m_clientMessage.empty() && m_lastWritten ? "complete" : "ended"}});
}
