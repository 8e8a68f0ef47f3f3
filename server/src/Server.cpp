#include "Server.h"

#include "HttpConnection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/socket_base.hpp>

#include <sys/socket.h>

#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

} // namespace

class Server::LoopThread {
public:
    LoopThread(Services &services, const tcp::endpoint &endpoint)
        : m_context(1), m_upstream(m_context), m_loop{m_context, m_upstream, services}, m_acceptor(m_context)
    {
        m_acceptor.open(endpoint.protocol());
        m_acceptor.set_option(tcp::acceptor::reuse_address(true));
        m_acceptor.set_option(ReusePort(true));
        m_acceptor.bind(endpoint);
        m_acceptor.listen(backlog);
        m_acceptor.non_blocking(true);
    }

    uint16_t port() const { return m_acceptor.local_endpoint().port(); }

    void start()
    {
        accept();
        m_thread = std::thread([this] { m_context.run(); });
    }

    void runHere()
    {
        accept();
        m_context.run();
    }

    void stop() { m_context.stop(); }

    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void accept()
    {
        m_acceptor.async_accept([this](error_code error, tcp::socket socket) {
            if (error == asio::error::operation_aborted)
                return;
            if (!error)
                serve(std::move(socket));
            // Drain what else is queued before waiting again: one wake-up, many connections.
            for (;;) {
                error_code next;
                tcp::socket more = m_acceptor.accept(m_context, next);
                if (next)
                    break;
                serve(std::move(more));
            }
            accept();
        });
    }

    void serve(tcp::socket socket)
    {
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<HttpConnection>(std::move(socket), m_loop)->start();
    }

    asio::io_context m_context;
    UpstreamClient m_upstream;
    Loop m_loop;
    tcp::acceptor m_acceptor;
    std::thread m_thread;
};

Server::Server(Services &services, const std::string &host, uint16_t port, int threads)
{
    const tcp::endpoint first(asio::ip::make_address(host), port);
    m_loops.push_back(std::make_unique<LoopThread>(services, first));
    m_port = m_loops.front()->port();
    const tcp::endpoint endpoint(first.address(), m_port);
    for (int i = 1; i < threads; ++i)
        m_loops.push_back(std::make_unique<LoopThread>(services, endpoint));
}

Server::~Server()
{
    stop();
    for (auto &loop : m_loops)
        loop->join();
}

void Server::run()
{
    for (size_t i = 1; i < m_loops.size(); ++i)
        m_loops[i]->start();
    m_loops.front()->runHere();
    for (auto &loop : m_loops) {
        loop->stop();
        loop->join();
    }
}

void Server::stop()
{
    for (auto &loop : m_loops)
        loop->stop();
}
