#pragma once

#include "Services.h"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <vector>

// The listening side: one single-threaded io_context per thread, each with its own acceptor on
// the same address (SO_REUSEPORT, so the kernel spreads connections over them) and its own
// upstream client. The address must be free: a plain bind is tried first, so a second instance
// on a port in use fails instead of silently sharing it. Accepting stops for a moment when the
// process runs out of descriptors, and a connection over a cap is closed at once. run() blocks
// until stop() is called from any thread.
class Server {
public:
    static constexpr int backlog = 4096;

    // Binds every acceptor; throws boost::system::system_error when the address is taken.
    Server(Services &services, const std::string &host, uint16_t port, int threads);
    ~Server();

    // The port bound (useful when asked for port 0).
    uint16_t port() const { return m_port; }
    // Serves GET /metrics (and nothing else) on a listener of its own, on the first loop.
    // Throws like the constructor. Returns the port bound.
    uint16_t listenMetrics(const std::string &host, uint16_t port);
    void run();
    // Any thread: closes the listeners; connections already open go on.
    void stopAccepting();
    // Any thread: ends every answer still streaming with the restart message.
    void endAnswers();
    void stop();

private:
    class LoopThread;
    class MetricsListener;
    std::vector<std::unique_ptr<LoopThread>> m_loops;
    std::unique_ptr<MetricsListener> m_metrics;
    uint16_t m_port = 0;
};
