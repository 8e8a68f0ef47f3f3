#pragma once

#include "Services.h"
#include "companion/CompanionAccess.h"
#include "companion/CompanionEvent.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string>

// One phone's GET /companion/events after its session was checked: a server-sent event stream
// of the user's answers, starting with what the page missed since its Last-Event-ID. Owns the
// socket from here on. Ends when the phone goes away, when its unsent output passes 1 MiB (a
// phone that does not read), when the session expires, or when a recheck (asked for by
// sign-out or "forget", and made every minute anyway) finds the session gone.
// Lives on its loop's thread, kept alive by its own pending operations.
class CompanionStream : public std::enable_shared_from_this<CompanionStream> {
public:
    static constexpr size_t maxUnsent = 1 << 20;
    static constexpr auto heartbeat = std::chrono::seconds(15);
    static constexpr int recheckEvery = 4; // heartbeats

    CompanionStream(boost::asio::ip::tcp::socket socket, Loop &loop, CompanionAccess::Session session,
                    std::string lastEventId);
    ~CompanionStream();

    void start();

private:
    void watchClient();
    void tick();
    void recheck();
    void push(const CompanionEvent &event);
    void queue(std::string bytes);
    void flush();
    void close();

    boost::asio::ip::tcp::socket m_socket;
    Loop &m_loop;
    const CompanionAccess::Session m_session;
    const std::string m_lastEventId;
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
