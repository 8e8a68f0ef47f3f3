#pragma once

// Shared by the server benchmarks: a fake OpenAI-compatible model (Asio, two threads, in the
// benchmark's process) that streams pieces whose text carries the steady-clock time at which it
// wrote them, threads running io_contexts, a raw HTTP POST and a sampler of a process's CPU and
// memory.
#include <boost/asio.hpp>

#include <QtGlobal>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace BenchStreaming {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;


inline int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

inline std::string chunk(const std::string &bytes)
{
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + bytes + "\r\n";
}

// Reads one request (head and content-length body) and streams the answer.
inline asio::awaitable<void> serveModel(tcp::socket socket, int pieces, std::chrono::milliseconds gap)
{
    try {
        std::string buffer;
        const size_t headEnd =
            co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
        size_t length = 0;
        if (const size_t at = buffer.find("Content-Length: "); at != std::string::npos && at < headEnd)
            length = std::stoul(buffer.substr(at + 16));
        else if (const size_t at2 = buffer.find("content-length: "); at2 != std::string::npos && at2 < headEnd)
            length = std::stoul(buffer.substr(at2 + 16));
        if (buffer.size() < headEnd + length)
            co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                      asio::transfer_exactly(headEnd + length - buffer.size()), asio::use_awaitable);
        co_await asio::async_write(socket,
                                   asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                                            "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")),
                                   asio::use_awaitable);
        asio::steady_timer timer(socket.get_executor());
        auto next = Clock::now();
        for (int i = 0; i < pieces; ++i) {
            next += gap;
            timer.expires_at(next);
            co_await timer.async_wait(asio::use_awaitable);
            const std::string event =
                "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"t" + std::to_string(nowNs()) + " \"}}]}\n\n";
            co_await asio::async_write(socket, asio::buffer(chunk(event)), asio::use_awaitable);
        }
        co_await asio::async_write(socket, asio::buffer(chunk("data: [DONE]\n\n") + "0\r\n\r\n"), asio::use_awaitable);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        char rest[256];
        co_await socket.async_read_some(asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ignored));
    } catch (const std::exception &) {
    }
}

inline asio::awaitable<void> acceptModel(tcp::acceptor &acceptor, std::vector<asio::io_context *> contexts, int pieces,
                                         std::chrono::milliseconds gap)
{
    for (size_t n = 0;; ++n) {
        boost::system::error_code error;
        tcp::socket socket(*contexts[n % contexts.size()]);
        co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
        if (error)
            co_return;
        asio::co_spawn(socket.get_executor(), serveModel(std::move(socket), pieces, gap), asio::detached);
    }
}

// Threads that run io_contexts until stopped.
class Loops {
public:
    explicit Loops(int count)
    {
        for (int i = 0; i < count; ++i)
            m_contexts.push_back(std::make_unique<asio::io_context>(1));
        for (auto &context : m_contexts) {
            m_guards.emplace_back(asio::make_work_guard(*context));
            m_threads.emplace_back([c = context.get()] { c->run(); });
        }
    }
    ~Loops() { stop(); }
    void stop()
    {
        for (auto &context : m_contexts)
            context->stop();
        for (auto &thread : m_threads) {
            if (thread.joinable())
                thread.join();
        }
    }
    asio::io_context &operator[](size_t i) { return *m_contexts[i % m_contexts.size()]; }
    std::vector<asio::io_context *> all()
    {
        std::vector<asio::io_context *> out;
        for (auto &context : m_contexts)
            out.push_back(context.get());
        return out;
    }

private:
    std::vector<std::unique_ptr<asio::io_context>> m_contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> m_guards;
    std::vector<std::thread> m_threads;
};

class FakeModel {
public:
    explicit FakeModel(int pieces = 200, std::chrono::milliseconds gap = std::chrono::milliseconds(10))
        : m_loops(2), m_acceptor(m_loops[0])
    {
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        m_acceptor.open(endpoint.protocol());
        m_acceptor.bind(endpoint);
        m_acceptor.listen(4096);
        asio::co_spawn(m_loops[0], acceptModel(m_acceptor, m_loops.all(), pieces, gap), asio::detached);
    }
    ~FakeModel() { m_loops.stop(); }
    uint16_t port() const { return m_acceptor.local_endpoint().port(); }

private:
    Loops m_loops;
    tcp::acceptor m_acceptor;
};

// Lifts this process's descriptor limit to its hard limit (two sockets per stream add up).
inline void raiseDescriptorLimit()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

inline std::string post(const std::string &path, const std::string &body, const std::string &token)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           (token.empty() ? std::string() : "Authorization: Bearer " + token + "\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct ProcessSampler {
    explicit ProcessSampler(qint64 pid) : pid(pid) {}

    double cpuSeconds() const
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string skip;
        for (int i = 3; i < 14; ++i)
            fields >> skip;
        double user = 0, system = 0;
        fields >> user >> system;
        return (user + system) / double(sysconf(_SC_CLK_TCK));
    }
    double rssMb() const
    {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stod(line.substr(6)) / 1024.0;
        }
        return 0;
    }
    qint64 pid;
};

} // namespace BenchStreaming
