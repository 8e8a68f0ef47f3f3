#include "Server.h"

#include "AnswerRelay.h"
#include "ClientAddress.h"
#include "HttpConnection.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>

#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
constexpr auto descriptorBackOff = std::chrono::milliseconds(100);

// Fails with "address in use" when anything listens there already, SO_REUSEPORT or not, so the
// acceptors bound next share the port only with each other.
void checkFree(const tcp::endpoint &endpoint)
{
    asio::io_context context(1);
    tcp::acceptor probe(context);
    probe.open(endpoint.protocol());
    probe.set_option(tcp::acceptor::reuse_address(true)); // connections in TIME_WAIT are no conflict
    probe.bind(endpoint);
}

// An ephemeral port comes from a plain socket: one bound with SO_REUSEPORT may be handed a port
// that another process of the same user listens on, and the two would then split its connections.
uint16_t freePort(const tcp::endpoint &endpoint)
{
    asio::io_context context(1);
    tcp::acceptor probe(context);
    probe.open(endpoint.protocol());
    probe.bind(endpoint);
    return probe.local_endpoint().port();
}

} // namespace

class Server::LoopThread {
public:
    LoopThread(Services &services, const tcp::endpoint &endpoint)
        : m_context(1), m_keepRunning(asio::make_work_guard(m_context)),
          m_upstream(m_context), m_loop{m_context, m_upstream, services}, m_acceptor(m_context), m_backOff(m_context)
    {
        m_acceptor.open(endpoint.protocol());
        m_acceptor.set_option(tcp::acceptor::reuse_address(true));
        m_acceptor.set_option(ReusePort(true));
        m_acceptor.bind(endpoint);
        m_acceptor.listen(backlog);
        m_acceptor.non_blocking(true);
    }

    uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    asio::io_context &context() { return m_context; }
    Loop &loop() { return m_loop; }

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

    void stopAccepting()
    {
        asio::post(m_context, [this] {
            error_code ignored;
            m_backOff.cancel();
            m_acceptor.close(ignored);
        });
    }

    void endAnswers()
    {
        asio::post(m_context, [this] {
            // Ending one removes it from the set: take them all first.
            std::vector<AnswerRelay *> running(m_loop.answers.begin(), m_loop.answers.end());
            for (AnswerRelay *relay : running) {
                if (m_loop.answers.count(relay))
                    relay->shutDown();
            }
        });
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
        if (!m_acceptor.is_open())
            return;
        m_acceptor.async_accept([this](error_code error, tcp::socket socket) {
            if (error == asio::error::operation_aborted || !m_acceptor.is_open())
                return;
            if (!error)
                serve(std::move(socket));
            else if (outOfDescriptors(error))
                return backOff();
            // Drain what else is queued before waiting again: one wake-up, many connections.
            for (;;) {
                error_code next;
                tcp::socket more = m_acceptor.accept(m_context, next);
                if (next) {
                    if (outOfDescriptors(next))
                        return backOff();
                    break;
                }
                serve(std::move(more));
            }
            accept();
        });
    }

    static bool outOfDescriptors(const error_code &error)
    {
        return error == asio::error::no_descriptors || error.value() == ENFILE;
    }

    // Retrying at once would spin: the pending connection stays queued until a descriptor frees.
    void backOff()
    {
        if (!m_warnedAboutDescriptors) {
            m_warnedAboutDescriptors = true;
            m_loop.services.log.warn("out of descriptors", {{"detail", "accepting paused for 100 ms at a time"}});
        }
        m_backOff.expires_after(descriptorBackOff);
        m_backOff.async_wait([this](error_code error) {
            if (!error)
                accept();
        });
    }

    void serve(tcp::socket socket)
    {
        error_code error;
        const auto remote = socket.remote_endpoint(error);
        if (error)
            return;
        Services &services = m_loop.services;
        // A trusted proxy speaks for many clients: only the total cap applies to it.
        bool proxy = false;
        for (const Cidr &block : services.config.trustedProxies)
            proxy = proxy || block.contains(remote.address());
        ConnectionLimits::Lease lease =
            services.connections.admit(proxy ? std::string() : ClientAddress::limitKey(remote.address()));
        if (!lease) {
            services.metrics.connectionRefused();
            socket.close(error);
            return;
        }
        m_warnedAboutDescriptors = false;
        socket.set_option(tcp::no_delay(true), error);
        std::make_shared<HttpConnection>(std::move(socket), m_loop, std::move(lease))->start();
    }

    asio::io_context m_context;
    // A loop runs until stop(), not until it runs out of work: once the listeners close for a
    // drain, the first loop may hold no connection while another still streams answers, and its
    // run() returning would end the whole server with those answers cut.
    asio::executor_work_guard<asio::io_context::executor_type> m_keepRunning;
    UpstreamClient m_upstream;
    Loop m_loop;
    tcp::acceptor m_acceptor;
    asio::steady_timer m_backOff;
    bool m_warnedAboutDescriptors = false;
    std::thread m_thread;
};

// GET /metrics on its own address, so it can stay off the public listener.
class Server::MetricsListener {
public:
    MetricsListener(asio::io_context &context, Services &services, const tcp::endpoint &endpoint)
        : m_services(services), m_acceptor(context)
    {
        checkFree(endpoint);
        m_acceptor.open(endpoint.protocol());
        m_acceptor.set_option(tcp::acceptor::reuse_address(true));
        m_acceptor.bind(endpoint);
        m_acceptor.listen();
        accept();
    }

    uint16_t port() const { return m_acceptor.local_endpoint().port(); }

    void close()
    {
        asio::post(m_acceptor.get_executor(), [this] {
            error_code ignored;
            m_acceptor.close(ignored);
        });
    }

private:
    struct Exchange {
        beast::tcp_stream stream;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::response<http::string_body> response;
    };

    void accept()
    {
        m_acceptor.async_accept([this](error_code error, tcp::socket socket) {
            if (error == asio::error::operation_aborted || !m_acceptor.is_open())
                return;
            if (!error)
                serve(std::move(socket));
            accept();
        });
    }

    void serve(tcp::socket socket)
    {
        auto exchange = std::make_shared<Exchange>(Exchange{beast::tcp_stream(std::move(socket)), {}, {}, {}});
        exchange->stream.expires_after(std::chrono::seconds(10));
        http::async_read(exchange->stream, exchange->buffer, exchange->request,
                         [this, exchange](error_code error, size_t) {
                             if (error)
                                 return;
                             const bool known = exchange->request.target() == "/metrics";
                             const bool get = exchange->request.method() == http::verb::get ||
                                              exchange->request.method() == http::verb::head;
                             auto &response = exchange->response;
                             response.version(11);
                             response.result(!known ? http::status::not_found
                                             : get  ? http::status::ok
                                                    : http::status::method_not_allowed);
                             response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
                             response.body() = known && get ? m_services.metrics.render() : std::string();
                             response.keep_alive(false);
                             response.prepare_payload();
                             if (exchange->request.method() == http::verb::head)
                                 response.body().clear();
                             http::async_write(exchange->stream, response, [exchange](error_code, size_t) {
                                 error_code ignored;
                                 exchange->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                             });
                         });
    }

    Services &m_services;
    tcp::acceptor m_acceptor;
};

Server::Server(Services &services, const std::string &host, uint16_t port, int threads)
{
    tcp::endpoint first(asio::ip::make_address(host), port);
    if (port == 0)
        first.port(freePort(first));
    checkFree(first);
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
    m_metrics.reset();
}

uint16_t Server::listenMetrics(const std::string &host, uint16_t port)
{
    m_metrics = std::make_unique<MetricsListener>(m_loops.front()->context(), m_loops.front()->loop().services,
                                                  tcp::endpoint(asio::ip::make_address(host), port));
    return m_metrics->port();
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

void Server::stopAccepting()
{
    for (auto &loop : m_loops)
        loop->stopAccepting();
    if (m_metrics)
        m_metrics->close();
}

void Server::endAnswers()
{
    for (auto &loop : m_loops)
        loop->endAnswers();
}

void Server::stop()
{
    for (auto &loop : m_loops)
        loop->stop();
}
