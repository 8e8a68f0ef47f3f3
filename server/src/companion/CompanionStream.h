#pragma once

#include "ConnectionLimits.h"
#include "Services.h"
#include "companion/CompanionAccess.h"
#include "companion/CompanionEvent.h"
#include "companion/CompanionHub.h"
#include "companion/CompanionInbox.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string>

// One phone's GET /companion/events after its session was checked: a server-sent event stream
// of the user's answers, starting with what the page missed since its Last-Event-ID. Owns the
// socket and the connection's lease from here on, so the stream counts against the connection
// caps for as long as it is open. The hub fills the stream's bounded inbox and wakes it once per
// burst; when the inbox overflowed (this loop fell behind), the stream catches up from the hub
// after the last event it sent, as a reconnecting page would. Ends when the phone goes away,
// when its unsent output passes 1 MiB (a phone that does not read), when the session expires,
// or when a recheck (asked for by sign-out or "forget", and made every minute anyway) finds the
// session gone. Lives on its loop's thread, kept alive by its own pending operations.
class CompanionStream : public std::enable_shared_from_this<CompanionStream> {
public:
    static constexpr size_t maxUnsent = 1 << 20;
    static constexpr auto heartbeat = std::chrono::seconds(15);
    static constexpr int recheckEvery = 4; // heartbeats

    CompanionStream(boost::asio::ip::tcp::socket socket, Loop &loop, ConnectionLimits::Lease lease,
                    CompanionAccess::Session session, std::string lastEventId);
    ~CompanionStream();

    void start();

private:
    void watchClient();
    void tick();
    void recheck();
    void takeInbox();
    void send(const CompanionHub::Events &events);
    void queue(std::string bytes);
    void flush();
    void close();

    boost::asio::ip::tcp::socket m_socket;
    Loop &m_loop;
    ConnectionLimits::Lease m_lease;
    const CompanionAccess::Session m_session;
    std::string m_lastEventId; // of the last event queued for the phone
    const std::shared_ptr<CompanionInbox> m_inbox = std::make_shared<CompanionInbox>();
    boost::asio::steady_timer m_timer;
    uint64_t m_subscription = 0;
    int m_ticks = 0;
    bool m_closed = false;
    bool m_rechecking = false;
    std::string m_unsent;
    std::string m_writing;
    bool m_writingNow = false;
    char m_readBuffer[512];
};
