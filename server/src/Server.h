#pragma once

#include "Services.h"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <vector>

// The listening side: one single-threaded io_context per thread, each with its own acceptor on
// the same address (SO_REUSEPORT, so the kernel spreads connections over them) and its own
// upstream client. run() blocks until stop() is called from any thread or a signal handler.
class Server {
public:
    static constexpr int backlog = 4096;

    // Binds every acceptor; throws boost::system::system_error when the address is taken.
    Server(Services &services, const std::string &host, uint16_t port, int threads);
    ~Server();

    // The port bound (useful when asked for port 0).
    uint16_t port() const { return m_port; }
    void run();
    void stop();

private:
    class LoopThread;
    std::vector<std::unique_ptr<LoopThread>> m_loops;
    uint16_t m_port = 0;
};
