/*
 * Runs one speech WebSocket from admission to close. Admission checks the request and takes a
 * decoder lease, which the session then holds. Incoming audio and control messages become jobs on
 * a strand of the speech workers, and their events are posted back to the socket's executor, where
 * they are queued and written one at a time. Session state other than the leased decoder is
 * handled on the socket's executor, so no lock is used. Unprocessed audio is counted, and reading
 * pauses while too much is waiting.
 */
#include "speech/ListenSession.h"

#include "speech/LocalSpeech.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <cstring>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

constexpr auto silentTimeout = std::chrono::seconds(10);

// The scheme is matched without regard to case, and something must follow it: "bearer abc" gives
// "abc", while "Bearer " alone or an unknown scheme gives an empty string.
std::string bearer(std::string_view authorization)
{
    for (std::string_view scheme : {"Bearer ", "Token "}) {
        if (authorization.size() > scheme.size() && beast::iequals(authorization.substr(0, scheme.size()), scheme))
            return std::string(authorization.substr(scheme.size()));
    }
    return {};
}

} // namespace

// The request's form, options and language are checked before the ticket is redeemed, and a
// decoder is leased last, so a refused request doesn't occupy one. On success the lease moves into
// the Admission.
std::variant<ListenSession::Admission, Reply> ListenSession::admit(const Request &request, LocalSpeech &speech,
                                                                   int64_t now)
{
    if (request.method() != http::verb::get)
        return Reply::error(405, "That method isn't allowed here.");
    if (!websocket::is_upgrade(request))
        return Reply::error(426, "This address takes a WebSocket connection.");
    const std::string_view target = request.target();
    const size_t mark = target.find('?');
    auto options =
        ListenProtocol::parseQuery(mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1));
    if (const std::string *problem = std::get_if<std::string>(&options))
        return Reply::error(400, *problem);
    const std::string &language = std::get<ListenProtocol::Options>(options).language;
    const std::string &known = speech.model().language();
    // An empty language means the model's own. For a model of "en", both "en" and "en-US" pass;
    // the added "-" keeps "eng" from passing as a variant.
    if (!language.empty() && language != known && language.rfind(known + "-", 0) != 0)
        return Reply::error(400, "This server recognises " + known + " speech only.");
    if (!speech.tickets().redeem(bearer(request[http::field::authorization]), now))
        return Reply::error(401, "The speech token is not valid. Ask for a new one.");
    std::optional<SpeechModel::Lease> lease = speech.model().lease();
    if (!lease)
        return Reply::error(503, "Every local speech decoder is in use. Try again in a moment.");
    return Admission{std::get<ListenProtocol::Options>(options), std::move(*lease)};
}

// Decoder jobs share a strand on the workers, so they run one after another in the order posted,
// while the idle timer uses the socket's executor. `m_connection` is just held, so it is released
// together with the session.
ListenSession::ListenSession(asio::ip::tcp::socket socket, LocalSpeech &speech, Admission admission,
                             std::shared_ptr<void> connection)
    : m_ws(std::move(socket)), m_work(asio::make_strand(speech.workers().get_executor())), m_idle(m_ws.get_executor()),
      m_options(admission.options), m_lease(std::move(admission.lease)), m_connection(std::move(connection))
{
}

ListenSession::~ListenSession() = default;

void ListenSession::start(Request request)
{
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(10);
    timeout.idle_timeout = websocket::stream_base::none(); // silence is handled by m_idle, with a reason
    timeout.keep_alive_pings = false;
    m_ws.set_option(timeout);
    m_ws.read_message_max(maxFrame);
    // The handler holds a shared_ptr to the session. When the handshake fails it simply returns,
    // and once the last reference goes, the decoder lease goes with it.
    m_ws.async_accept(request, [self = shared_from_this()](error_code error) {
        if (error)
            return;
        // The decoder is readied on the workers (a first use may load the model) before any
        // audio reaches it: the strand keeps the order.
        self->decode(
            [options = self->m_options](SpeechDecoder &decoder) {
                decoder.begin(options.interimResults, options.utteranceEndMs);
                return Events();
            },
            0, false);
        self->armIdle();
        self->read();
    });
}

// Each call restarts the countdown: expires_after cancels the earlier wait, whose handler then
// returns on its error. The weak pointer keeps a waiting timer from holding a finished session
// alive.
void ListenSession::armIdle()
{
    m_idle.expires_after(silentTimeout);
    m_idle.async_wait([weak = weak_from_this()](error_code error) {
        if (error)
            return;
        if (auto self = weak.lock())
            self->fail(websocket::close_code::policy_error, "No audio or keep-alive for 10 seconds.");
    });
}

void ListenSession::read()
{
    // Beast allows one read at a time on a stream. Since both onRead and deliver may call this,
    // the flag makes the extra call harmless.
    if (m_reading || m_ending)
        return;
    m_reading = true;
    m_ws.async_read(m_buffer, [self = shared_from_this()](error_code error, size_t) { self->onRead(error); });
}

void ListenSession::onRead(error_code error)
{
    m_reading = false;
    if (error) {
        // The peer closed or went away (or the frame was too large, which beast answers itself).
        m_closed = true;
        m_idle.cancel();
        return;
    }
    // A message that was already on its way when the session began to end is dropped, and no
    // further read is started from here.
    if (m_ending) {
        m_buffer.clear();
        return;
    }
    armIdle();
    if (m_ws.got_binary()) {
        const size_t bytes = m_buffer.size();
        // Samples are two bytes each: a frame of 640 bytes holds 320 samples, 20 ms at 16 kHz,
        // while 641 would leave half a sample over.
        if (bytes % 2 != 0) {
            m_buffer.clear();
            fail(websocket::close_code::bad_payload, "Audio frames must hold whole 16-bit samples.");
            return;
        }
        // Shared because the job is stored in a std::function, which must be copyable; copies then
        // share one sample buffer.
        auto samples = std::make_shared<std::vector<int16_t>>(bytes / 2);
        asio::buffer_copy(asio::buffer(samples->data(), bytes), m_buffer.data());
        m_buffer.clear();
        audio(std::move(samples), bytes);
    } else {
        const std::string text = beast::buffers_to_string(m_buffer.data());
        m_buffer.clear();
        control(text);
    }
    // Above the limit no read is started, so the peer is slowed by TCP's own flow control.
    // deliver() resumes reading once enough audio has been decoded.
    if (m_pending <= maxPendingBytes)
        read();
}

void ListenSession::audio(std::shared_ptr<std::vector<int16_t>> samples, size_t bytes)
{
    // Counted before the job is posted, and taken off again in deliver() with the same byte count.
    m_pending += bytes;
    decode([samples](SpeechDecoder &decoder) { return decoder.feed(*samples); }, bytes, false);
}

void ListenSession::control(std::string_view text)
{
    switch (ListenProtocol::parseControl(text)) {
    case ListenProtocol::Control::KeepAlive:
    // Nothing to do for a keep-alive: onRead has already restarted the idle timer for this
    // message.
    case ListenProtocol::Control::Other:
        break;
    case ListenProtocol::Control::Finalize:
        decode([](SpeechDecoder &decoder) { return decoder.flush(); }, 0, false);
        break;
    case ListenProtocol::Control::CloseStream:
        // Set first, so no more audio is read. The flush is queued behind audio already posted,
        // and its last events go out before the normal close.
        m_ending = true;
        m_idle.cancel();
        decode([](SpeechDecoder &decoder) { return decoder.flush(); }, 0, true);
        break;
    case ListenProtocol::Control::NotJson:
        fail(websocket::close_code::bad_payload, "Text messages must be JSON control messages.");
        break;
    }
}

// Runs `work` on the decoder strand, then returns to the socket's executor with the events. Both
// steps hold the session, so the decoder can't disappear under a running job. An exception is
// carried across as a flag, because closing the socket belongs on the other executor.
void ListenSession::decode(std::function<Events(SpeechDecoder &)> work, size_t bytes, bool thenClose)
{
    asio::post(m_work, [self = shared_from_this(), work = std::move(work), bytes, thenClose] {
        Events events;
        bool failed = false;
        try {
            events = work(self->m_lease.decoder());
        } catch (const std::exception &) {
            failed = true;
        }
        asio::post(self->m_ws.get_executor(), [self, events = std::move(events), bytes, thenClose, failed] {
            // Events are queued before fail() sets the close reason, so write() sends them ahead
            // of the close frame.
            self->deliver(events, bytes);
            if (failed)
                self->fail(websocket::close_code::internal_error, "The speech model can't be loaded.");
            else if (thenClose)
                self->fail(websocket::close_code::normal, "");
        });
    });
}

void ListenSession::deliver(const Events &events, size_t bytes)
{
    using Kind = SpeechDecoder::Event::Kind;
    // The min keeps the unsigned count from wrapping below zero; control jobs pass 0 and leave it
    // unchanged.
    m_pending -= std::min(bytes, m_pending);
    for (const SpeechDecoder::Event &event : events) {
        switch (event.kind) {
        case Kind::SpeechStarted:
            if (m_options.vadEvents)
                queue(ListenProtocol::speechStarted(event.start));
            break;
        case Kind::Interim:
            if (m_options.interimResults && !event.text.empty())
                queue(ListenProtocol::results(event.text, event.start, event.duration, false, false));
            break;
        case Kind::Final:
            if (!event.text.empty())
                queue(ListenProtocol::results(ListenProtocol::polishFinal(event.text), event.start, event.duration,
                                              true, true));
            break;
        case Kind::UtteranceEnd:
            if (m_options.utteranceEndMs)
                queue(ListenProtocol::utteranceEnd(event.start));
            break;
        }
    }
    // Each finished job may restart reading here; read() itself returns when a read is already
    // running or the session is ending.
    if (m_pending <= maxPendingBytes && !m_closed)
        read();
}

void ListenSession::queue(std::string message)
{
    if (m_closed)
        return;
    m_outbox.push_back(std::move(message));
    write();
}

// Sends one message at a time and calls itself again on completion. The close starts only when the
// outbox is empty, so everything queued before it is sent first.
void ListenSession::write()
{
    if (m_writing || m_closed)
        return;
    if (m_outbox.empty()) {
        if (m_closeReason) {
            m_closed = true;
            m_idle.cancel();
            m_ws.async_close(*m_closeReason, [self = shared_from_this()](error_code) {});
        }
        return;
    }
    m_writing = true;
    m_ws.text(true);
    // The buffer points into the front message, so that message stays in the outbox until the
    // write has completed and is removed in the handler.
    m_ws.async_write(asio::buffer(m_outbox.front()), [self = shared_from_this()](error_code error, size_t) {
        self->m_writing = false;
        self->m_outbox.pop_front();
        if (error) {
            self->m_closed = true;
            self->m_idle.cancel();
            return;
        }
        self->write();
    });
}

// Serves ordinary closes as well as errors. The first reason wins and later calls return at once.
// With nothing queued or being written the close starts here, otherwise when the last write
// completes.
void ListenSession::fail(websocket::close_code code, std::string reason)
{
    if (m_closed || m_closeReason)
        return;
    m_ending = true;
    m_closeReason = websocket::close_reason(code, reason);
    write();
}
