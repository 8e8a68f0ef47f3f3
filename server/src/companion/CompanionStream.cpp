/*
 * Carries a user's events from the hub to one socket. start() subscribes and queues the missed
 * events; after that each wake-up from the hub posts takeInbox() to the socket's executor, and the
 * output goes through send(), queue() and flush(). Members need no lock because the handlers and
 * posted calls run on that executor. Failures, expiry and a failed recheck all end in close().
 */
#include "companion/CompanionStream.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using boost::system::error_code;

CompanionStream::CompanionStream(asio::ip::tcp::socket socket, Loop &loop, ConnectionLimits::Lease lease,
                                 CompanionAccess::Session session, std::string lastEventId)
    : m_socket(std::move(socket)), m_loop(loop), m_lease(std::move(lease)), m_session(std::move(session)),
      m_lastEventId(std::move(lastEventId)), m_timer(m_socket.get_executor())
{
}

// Covers a stream destroyed without close(). After close() the id is 0, so nothing is unsubscribed
// twice.
CompanionStream::~CompanionStream()
{
    if (m_subscription)
        m_loop.services.companion.unsubscribe(m_session.userId, m_subscription);
}

void CompanionStream::start()
{
    queue("HTTP/1.1 200 OK\r\n"
          "Content-Type: text/event-stream; charset=utf-8\r\n"
          "Cache-Control: no-store\r\n"
          "X-Accel-Buffering: no\r\n"
          "X-Content-Type-Options: nosniff\r\n"
          "Connection: close\r\n\r\n"
          "retry: 2000\n\n");
    // weak_from_this() needs an owning shared_ptr, so start() can't be called from the
    // constructor. A weak pointer keeps the hub's callback from holding the stream alive.
    std::weak_ptr<CompanionStream> weak = weak_from_this();
    auto executor = m_socket.get_executor();
    CompanionHub::Subscription subscription =
        m_loop.services.companion.subscribe(m_session.userId, m_lastEventId, m_inbox, [weak, executor] {
            // Posting brings the wake-up onto the loop's thread and never runs takeInbox() inside
            // this call, so the missed events are queued before any live ones.
            asio::post(executor, [weak] {
                if (auto self = weak.lock())
                    self->takeInbox();
            });
        });
    // Must be set before send(), which can close the stream: close() unsubscribes only when it has
    // an id.
    m_subscription = subscription.id;
    send(subscription.missed);
    // After what was missed: whether an answer is still being written, so the page's state line
    // is right after a reconnect.
    queue(std::string("event: ready\ndata: {\"answering\":") + (subscription.answering ? "true" : "false") + "}\n\n");
    watchClient();
    tick();
}

void CompanionStream::watchClient()
{
    // What the phone sends is ignored; the read is there to notice it leaving. Its handler holds a
    // shared pointer, so the pending read keeps the stream alive, which the timer with its weak
    // pointer does not.
    m_socket.async_read_some(asio::buffer(m_readBuffer), [self = shared_from_this()](error_code error, size_t) {
        if (self->m_closed)
            return;
        if (error) {
            self->close();
            return;
        }
        self->watchClient();
    });
}

void CompanionStream::tick()
{
    m_timer.expires_after(heartbeat);
    m_timer.async_wait([weak = weak_from_this()](error_code error) {
        auto self = weak.lock();
        // A wait that had already finished when close() cancelled the timer arrives without an
        // error, hence the look at m_closed.
        if (!self || error || self->m_closed)
            return;
        // Expiry is looked at once per heartbeat, so a stream can outlast it by about 15 seconds.
        if (self->m_loop.services.now() >= self->m_session.expiresAt) {
            self->close();
            return;
        }
        self->queue(": still here\n\n"); // a comment line: finds dead phones, keeps proxies open
        // With 4 heartbeats of 15 seconds, ticks 4, 8, 12 and so on recheck, which is once a
        // minute.
        if (++self->m_ticks % recheckEvery == 0)
            self->recheck();
        self->tick();
    });
}

void CompanionStream::recheck()
{
    if (m_rechecking)
        return;
    m_rechecking = true;
    const auto done = [weak = weak_from_this(), executor = m_socket.get_executor()](bool valid) {
        asio::post(executor, [weak, valid] {
            auto self = weak.lock();
            if (!self)
                return;
            self->m_rechecking = false;
            if (!valid)
                self->close();
        });
    };
    // The job gets a copy of the session because the stream may be gone before it runs. Each path
    // has to end in done(), or m_rechecking stays true and no later recheck starts.
    m_loop.services.store.post(
        [done, &loop = m_loop, session = m_session](Store &store) {
            bool valid = true;
            try {
                valid = CompanionAccess().stillValid(store, session, loop.services.now());
            } catch (const std::exception &) {
                // The database is away: keep the phone rather than drop it for that.
            }
            done(valid);
        },
        [done] { done(true); }); // the database is busy: the same
}

void CompanionStream::takeInbox()
{
    if (m_closed)
        return;
    CompanionInbox::Taken taken = m_inbox->take();
    send(taken.events);
    // After an overflow taken.events is empty, since offer() cleared it, so m_lastEventId still
    // names the last event queued and catchUp() continues from there.
    if (taken.overflowed && !m_closed)
        send(m_loop.services.companion.catchUp(m_session.userId, m_lastEventId, *m_inbox));
    if (taken.recheck && !m_closed)
        recheck();
}

void CompanionStream::send(const CompanionHub::Events &events)
{
    if (events.empty())
        return;
    std::string bytes;
    for (const auto &event : events) {
        bytes += event->sse();
        // Advances when the event is queued, not when the phone has received it.
        m_lastEventId = event->id();
    }
    queue(std::move(bytes));
}

void CompanionStream::queue(std::string bytes)
{
    if (m_closed)
        return;
    m_unsent += bytes;
    // Counts only what waits behind the write in flight: 1048576 bytes may wait, one more closes
    // the stream.
    if (m_unsent.size() > maxUnsent) {
        close(); // a phone that does not read
        return;
    }
    flush();
}

void CompanionStream::flush()
{
    if (m_writingNow || m_closed || m_unsent.empty())
        return;
    // async_write needs its buffer unchanged until the handler runs, and two writes at once could
    // mix their bytes. So one write owns m_writing while new output gathers in m_unsent, and the
    // handler calls flush() again for that.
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

void CompanionStream::close()
{
    if (m_closed)
        return;
    // Set first, so handlers that still run after this see it and stop.
    m_closed = true;
    m_timer.cancel();
    error_code ignored;
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
    m_lease.reset(); // its place under the connection caps frees now, not when the last handler runs
    if (m_subscription) {
        m_loop.services.companion.unsubscribe(m_session.userId, m_subscription);
        m_subscription = 0;
    }
}
