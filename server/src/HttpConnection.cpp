#include "HttpConnection.h"

#include "AnswerInput.h"
#include "AnswerRelay.h"
#include "ReleasePath.h"
#include "companion/CompanionPage.h"
#include "companion/CompanionStream.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using boost::system::error_code;

namespace {

constexpr auto idleTimeout = std::chrono::seconds(30);
const std::string databaseTrouble = "Tovrin's server can't reach its database right now. Try again in a moment.";

std::string lastForwardedHop(std::string_view header)
{
    const size_t comma = header.rfind(',');
    std::string_view hop = comma == std::string_view::npos ? header : header.substr(comma + 1);
    while (!hop.empty() && hop.front() == ' ')
        hop.remove_prefix(1);
    while (!hop.empty() && hop.back() == ' ')
        hop.remove_suffix(1);
    return std::string(hop);
}

UpstreamClient::Request chatRequest(const ServerConfig &config, const PromptTemplate::Messages &messages)
{
    UpstreamClient::Request request;
    request.url = config.llmUrl + "/chat/completions";
    request.headers = {"Content-Type: application/json", "Accept: text/event-stream"};
    if (!config.llmKey.empty())
        request.headers.push_back("Authorization: Bearer " + config.llmKey);
    request.body = json::serialize(json::object{
        {"model", config.llmModel},
        {"stream", true},
        {"messages", json::array{json::object{{"role", "system"}, {"content", messages.system}},
                                 json::object{{"role", "user"}, {"content", messages.user}}}},
    });
    return request;
}

} // namespace

HttpConnection::HttpConnection(asio::ip::tcp::socket socket, Loop &loop) : m_stream(std::move(socket)), m_loop(loop)
{
    error_code error;
    const auto remote = m_stream.socket().remote_endpoint(error);
    m_client = error ? std::string("unknown") : remote.address().to_string();
}

void HttpConnection::start()
{
    readHeader();
}

void HttpConnection::readHeader()
{
    m_parser.emplace();
    m_parser->header_limit(maxHeader);
    m_parser->body_limit(maxBody);
    m_stream.expires_after(idleTimeout);
    http::async_read_header(m_stream, m_buffer, *m_parser,
                            [self = shared_from_this()](error_code error, size_t) { self->onHeader(error); });
}

void HttpConnection::onHeader(error_code error)
{
    if (error == http::error::end_of_stream || error == beast::error::timeout || error == asio::error::eof ||
        error == asio::error::connection_reset || error == asio::error::operation_aborted) {
        m_stream.socket().close(error);
        return;
    }
    if (error == http::error::body_limit) {
        // The head announced more than the limit; the parser stopped before the body.
        send(Reply::error(413, "The request is too large."), true);
        return;
    }
    if (error == http::error::header_limit) {
        send(Reply::error(431, "The request's headers are too large."), true);
        return;
    }
    if (error) {
        send(Reply::error(400, "The request could not be read."), true);
        return;
    }
    const auto length = m_parser->content_length();
    if (length && *length > maxBody) {
        // Refused unread: the connection closes after this answer.
        send(Reply::error(413, "The request is too large."), true);
        return;
    }
    if (beast::iequals(m_parser->get()[http::field::expect], "100-continue")) {
        auto interim = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
        asio::async_write(m_stream, asio::buffer(*interim), [self = shared_from_this(), interim](error_code e, size_t) {
            if (e)
                return;
            http::async_read(self->m_stream, self->m_buffer, *self->m_parser,
                             [self](error_code error, size_t) { self->onBody(error); });
        });
        return;
    }
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self = shared_from_this()](error_code error, size_t) { self->onBody(error); });
}

void HttpConnection::onBody(error_code error)
{
    if (error == http::error::body_limit) {
        send(Reply::error(413, "The request is too large."), true);
        return;
    }
    if (error) {
        m_stream.socket().close(error);
        return;
    }
    m_request = m_parser->release();
    if (m_loop.services.config.forwarded) {
        if (const auto forwarded = m_request.find("x-forwarded-for"); forwarded != m_request.end())
            m_client = lastForwardedHop(forwarded->value());
    }
    route();
}

void HttpConnection::route()
{
    std::string_view target = m_request.target();
    if (const size_t query = target.find('?'); query != std::string_view::npos)
        target = target.substr(0, query);
    const http::verb method = m_request.method();
    const Services &services = m_loop.services;
    const auto wrongMethod = [this] { send(Reply::error(405, "That method isn't allowed here.")); };

    if (target == "/healthz") {
        if (method != http::verb::get)
            return wrongMethod();
        viaStore([](Store &store) {
            return store.ping() ? Reply::json(200, json::object{{"status", "ok"}})
                                : Reply::error(503, "The database does not answer.");
        });
    } else if (target == "/auth/start") {
        if (method != http::verb::post)
            return wrongMethod();
        startLogin();
    } else if (target == "/auth/verify") {
        if (method != http::verb::post)
            return wrongMethod();
        viaStore([this, body = m_request.body(), client = m_client](Store &store) {
            return m_loop.services.accounts.verifyLogin(store, body, client, m_loop.services.now());
        });
    } else if (target == "/auth/signout") {
        if (method != http::verb::post)
            return wrongMethod();
        viaStore([this, authorization = std::string(m_request[http::field::authorization])](Store &store) {
            const auto user = m_loop.services.accounts.authenticate(store, authorization, m_loop.services.now());
            Reply reply = m_loop.services.accounts.signOut(store, authorization);
            if (user)
                m_loop.services.companion.revoke(user->userId); // its phones' streams end
            return reply;
        });
    } else if (target == "/me") {
        if (method != http::verb::get)
            return wrongMethod();
        withUser([](std::shared_ptr<HttpConnection> self, Store &store, const Store::SessionUser &user) {
            Reply reply = self->m_loop.services.accounts.me(store, user, self->m_loop.services.now());
            self->onLoop([self, reply] { self->send(reply); });
        });
    } else if (target == "/usage") {
        if (method != http::verb::post)
            return wrongMethod();
        withUser([](std::shared_ptr<HttpConnection> self, Store &store, const Store::SessionUser &user) {
            Reply reply = self->m_loop.services.accounts.addUsage(store, user, self->m_request.body(),
                                                                  self->m_loop.services.now());
            self->onLoop([self, reply] { self->send(reply); });
        });
    } else if (target == "/stt-token") {
        if (method != http::verb::get)
            return wrongMethod();
        speechToken();
    } else if (target == "/answer") {
        if (method != http::verb::post)
            return wrongMethod();
        answer();
    } else if (target == "/companion" || target.substr(0, 11) == "/companion/") {
        companion(target);
    } else if (target.substr(0, 10) == "/releases/" && !services.config.releases.empty()) {
        if (method != http::verb::get)
            return wrongMethod();
        release(std::string(target.substr(10)));
    } else {
        send(Reply::error(404, "Not found."));
    }
}

void HttpConnection::onLoop(std::function<void()> work)
{
    asio::post(m_stream.get_executor(), std::move(work));
}

void HttpConnection::viaStore(std::function<Reply(Store &)> work)
{
    m_loop.services.store.post([self = shared_from_this(), work = std::move(work)](Store &store) {
        Reply reply;
        try {
            reply = work(store);
        } catch (const std::exception &) {
            reply = Reply::error(503, databaseTrouble);
        }
        self->onLoop([self, reply = std::move(reply)] { self->send(reply); });
    });
}

void HttpConnection::withUser(
    std::function<void(std::shared_ptr<HttpConnection>, Store &, const Store::SessionUser &)> work)
{
    m_loop.services.store.post([self = shared_from_this(), work = std::move(work),
                                authorization = std::string(m_request[http::field::authorization])](Store &store) {
        try {
            const std::optional<Store::SessionUser> user =
                self->m_loop.services.accounts.authenticate(store, authorization, self->m_loop.services.now());
            if (!user) {
                self->onLoop([self] { self->send(Reply::error(401, Accounts::signedOut)); });
                return;
            }
            work(self, store, *user);
        } catch (const std::exception &) {
            self->onLoop([self] { self->send(Reply::error(503, databaseTrouble)); });
        }
    });
}

void HttpConnection::startLogin()
{
    m_loop.services.store.post([self = shared_from_this()](Store &store) {
        Accounts::Start start;
        try {
            start = self->m_loop.services.accounts.startLogin(store, self->m_request.body(), self->m_client,
                                                              self->m_loop.services.now());
        } catch (const std::exception &) {
            start.reply = Reply::error(503, databaseTrouble);
        }
        self->onLoop([self, start = std::move(start)] {
            if (!start.mailTo || !self->m_loop.services.mailer) {
                self->send(start.reply);
                return;
            }
            self->m_loop.services.mailer->send(
                self->m_loop.upstream, *start.mailTo, start.code, [self, reply = start.reply](bool sent) {
                    self->send(sent ? reply
                                    : Reply::error(502, "Tovrin's server couldn't send the e-mail with your code. "
                                                        "Try again in a moment."));
                });
        });
    });
}

void HttpConnection::speechToken()
{
    withUser([](std::shared_ptr<HttpConnection> self, Store &store, const Store::SessionUser &user) {
        const bool over = self->m_loop.services.accounts.overLimit(store, user, self->m_loop.services.now());
        self->onLoop([self, over] {
            if (over) {
                self->send(Reply::error(402, "You've used all your listening minutes for this month."));
                return;
            }
            self->m_loop.services.speech.issue(self->m_loop.upstream, [self](Reply reply) { self->send(reply); });
        });
    });
}

void HttpConnection::answer()
{
    withUser([](std::shared_ptr<HttpConnection> self, Store &, const Store::SessionUser &user) {
        self->onLoop([self, userId = user.userId] {
            const Services &services = self->m_loop.services;
            if (services.config.llmUrl.empty()) {
                self->send(Reply::error(503, "No answer model is configured on this server."));
                return;
            }
            auto input = AnswerInput::parse(self->m_request.body());
            if (const std::string *problem = std::get_if<std::string>(&input)) {
                self->send(Reply::error(400, *problem));
                return;
            }
            std::unique_ptr<AnswerSlots::Slot> slot = self->m_loop.services.slots.acquire(userId);
            if (!slot) {
                self->send(Reply::error(429, "Too many answers are being written for you at once. Wait for one "
                                             "to finish."));
                return;
            }
            const auto messages = services.prompt.render(std::get<AnswerInput>(input));
            self->m_stream.expires_never();
            auto relay = std::make_shared<AnswerRelay>(
                self->m_stream.release_socket(), self->m_loop, chatRequest(services.config, messages), std::move(slot),
                self->m_loop.services.companion.begin(userId, std::get<AnswerInput>(input).question));
            relay->start();
        });
    });
}

void HttpConnection::companion(std::string_view target)
{
    const http::verb method = m_request.method();
    const auto wrongMethod = [this] { send(Reply::error(405, "That method isn't allowed here.")); };
    if (const CompanionPage::Asset *asset = CompanionPage::find(target)) {
        if (method != http::verb::get)
            return wrongMethod();
        Reply reply;
        reply.body = asset->body;
        reply.contentType = asset->contentType;
        reply.headers = CompanionPage::headers();
        return send(reply);
    }
    if (target == "/companion/pair" || target == "/companion/forget") {
        if (method != http::verb::post)
            return wrongMethod();
        const bool pair = target == "/companion/pair";
        const std::optional<std::string> sessionHash = Accounts::tokenHash(m_request[http::field::authorization]);
        return withUser([pair, sessionHash](std::shared_ptr<HttpConnection> self, Store &store,
                                            const Store::SessionUser &user) {
            Reply reply;
            if (pair) {
                reply = CompanionAccess().pair(store, user, *sessionHash, self->m_loop.services.now());
            } else {
                store.forgetCompanions(user.userId);
                self->m_loop.services.companion.revoke(user.userId);
                reply = Reply::json(200, json::object{});
            }
            self->onLoop([self, reply] { self->send(reply); });
        });
    }
    if (target == "/companion/session") {
        if (method != http::verb::post)
            return wrongMethod();
        // Behind a TLS proxy the cookie is for HTTPS only.
        const bool secure = beast::iequals(m_request["x-forwarded-proto"], "https");
        return viaStore([this, secure, body = m_request.body()](Store &store) {
            CompanionAccess::Exchange exchange = CompanionAccess().exchange(store, body, m_loop.services.now());
            if (!exchange.token.empty()) {
                exchange.reply.headers.emplace_back("Set-Cookie", CompanionAccess::setCookie(exchange.token, secure));
                m_loop.services.companion.revoke(exchange.userId); // a displaced fourth phone ends
            }
            return exchange.reply;
        });
    }
    if (target == "/companion/status" || target == "/companion/events") {
        if (method != http::verb::get)
            return wrongMethod();
        const bool events = target == "/companion/events";
        m_loop.services.store.post([self = shared_from_this(), events,
                                    cookie = std::string(m_request[http::field::cookie])](Store &store) {
            std::optional<CompanionAccess::Session> session;
            bool failed = false;
            try {
                session = CompanionAccess().authenticate(store, cookie, self->m_loop.services.now());
            } catch (const std::exception &) {
                failed = true;
            }
            self->onLoop([self, events, failed, session = std::move(session)] {
                if (failed)
                    return self->send(Reply::error(503, databaseTrouble));
                if (!session)
                    return self->send(Reply::error(401, CompanionAccess::notPaired));
                if (!events)
                    return self->send(Reply::json(200, json::object{{"paired", true}}));
                self->m_stream.expires_never();
                auto stream = std::make_shared<CompanionStream>(
                    self->m_stream.release_socket(), self->m_loop, *session,
                    std::string(self->m_request["last-event-id"]));
                stream->start();
            });
        });
        return;
    }
    send(Reply::error(404, "Not found."));
}

void HttpConnection::release(const std::string &name)
{
    const std::optional<std::filesystem::path> file = ReleasePath::resolve(m_loop.services.config.releases, name);
    if (!file) {
        send(Reply::error(404, "Not found."));
        return;
    }
    http::file_body::value_type body;
    error_code error;
    body.open(file->c_str(), beast::file_mode::scan, error);
    if (error) {
        send(Reply::error(404, "Not found."));
        return;
    }
    auto response = std::make_shared<http::response<http::file_body>>(http::status::ok, m_request.version());
    const bool json = file->extension() == ".json";
    response->set(http::field::content_type, json ? "application/json" : "application/octet-stream");
    response->set(http::field::cache_control, json ? "no-cache" : "public, max-age=3600");
    response->body() = std::move(body);
    response->prepare_payload(); // content-length from the file's size
    response->keep_alive(m_request.keep_alive());
    m_response = response;
    m_stream.expires_after(idleTimeout);
    http::async_write(m_stream, *response,
                      [self = shared_from_this(), close = !m_request.keep_alive()](error_code error, size_t) {
                          self->onWritten(close, error);
                      });
}

void HttpConnection::send(const Reply &reply, bool close)
{
    auto response = std::make_shared<http::response<http::string_body>>(http::status(reply.status), 11);
    response->set(http::field::content_type, reply.contentType);
    response->set(http::field::cache_control, "no-store");
    for (const auto &[name, value] : reply.headers)
        response->set(name, value);
    response->body() = reply.body;
    close = close || !m_request.keep_alive();
    response->keep_alive(!close);
    response->prepare_payload();
    m_response = response;
    m_stream.expires_after(idleTimeout);
    http::async_write(m_stream, *response,
                      [self = shared_from_this(), close](error_code error, size_t) { self->onWritten(close, error); });
}

void HttpConnection::onWritten(bool close, error_code error)
{
    m_response.reset();
    if (error || close) {
        error_code ignored;
        m_stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        m_stream.socket().close(ignored);
        return;
    }
    m_request = {};
    readHeader();
}
