#include "HttpConnection.h"

#include "AnswerInput.h"
#include "AnswerRelay.h"
#include "ClientAddress.h"
#include "ReleasePath.h"
#include "companion/CompanionPage.h"
#include "companion/CompanionStream.h"
#include "speech/ListenSession.h"
#include "speech/LocalSpeech.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json.hpp>

#include <atomic>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using boost::system::error_code;

namespace {

constexpr auto idleTimeout = std::chrono::seconds(30);
const std::string databaseTrouble = "Tovrin's server can't reach its database right now. Try again in a moment.";

std::atomic<uint64_t> lastRequestId{0};

// What withUser's work returns when the handler goes on on the loop.
Reply goOn()
{
    Reply reply;
    reply.status = 0;
    return reply;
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

// One row per route. `path` is exact, or a prefix when it ends in "/"; a GET route answers HEAD
// too; a route of any method (http::verb::unknown) checks the method itself. A handler reads m_request, m_client (the
// limit key) and m_clientAddress, and answers with send(), viaStore() or withUser(); one that switches protocols takes
// m_stream.release_socket().
struct HttpConnection::Route {
    std::string_view path;
    http::verb method;
    void (HttpConnection::*handle)();
};

const std::vector<HttpConnection::Route> &HttpConnection::routes()
{
    static const std::vector<Route> table = {
        {"/healthz", http::verb::get, &HttpConnection::health},
        {"/readyz", http::verb::get, &HttpConnection::ready},
        {"/auth/start", http::verb::post, &HttpConnection::startLogin},
        {"/auth/verify", http::verb::post, &HttpConnection::verifyLogin},
        {"/auth/signout", http::verb::post, &HttpConnection::signOut},
        {"/me", http::verb::get, &HttpConnection::me},
        {"/usage", http::verb::post, &HttpConnection::usage},
        {"/stt-token", http::verb::get, &HttpConnection::speechToken},
        {"/v1/listen", http::verb::get, &HttpConnection::listen},
        {"/answer", http::verb::post, &HttpConnection::answer},
        {"/releases/", http::verb::get, &HttpConnection::release},
        {"/companion", http::verb::unknown, &HttpConnection::companion},
        {"/companion/", http::verb::unknown, &HttpConnection::companion},
    };
    return table;
}

std::vector<std::string> HttpConnection::routeNames()
{
    std::vector<std::string> names;
    for (const Route &route : routes())
        names.emplace_back(route.path);
    return names;
}

HttpConnection::HttpConnection(asio::ip::tcp::socket socket, Loop &loop, ConnectionLimits::Lease lease)
    : m_stream(std::move(socket)), m_loop(loop), m_lease(std::move(lease)), m_pause(m_stream.get_executor())
{
    error_code error;
    const auto remote = m_stream.socket().remote_endpoint(error);
    if (!error)
        m_peer = remote.address();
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
    m_route = "other";
    http::async_read_header(m_stream, m_buffer, *m_parser,
                            [self = shared_from_this()](error_code error, size_t) { self->onHeader(error); });
}

void HttpConnection::onHeader(error_code error)
{
    m_started = std::chrono::steady_clock::now();
    m_requestId = ++lastRequestId;
    m_clientAddress = m_peer.to_string();
    m_client = ClientAddress::limitKey(m_peer);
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
    const std::vector<Cidr> &trusted = m_loop.services.config.trustedProxies;
    if (!trusted.empty()) {
        std::vector<std::string_view> forwarded;
        const auto [first, last] = m_request.equal_range("x-forwarded-for"); // in the order received
        for (auto field = first; field != last; ++field)
            forwarded.push_back(field->value());
        const asio::ip::address client = ClientAddress::resolve(m_peer, forwarded, trusted);
        m_clientAddress = client.to_string();
        m_client = ClientAddress::limitKey(client);
    }
    route();
}

void HttpConnection::route()
{
    std::string_view target = m_request.target();
    if (const size_t query = target.find('?'); query != std::string_view::npos)
        target = target.substr(0, query);
    const http::verb method = m_request.method();
    for (const Route &route : routes()) {
        const bool prefix = route.path.back() == '/';
        if (prefix ? target.substr(0, route.path.size()) != route.path : target != route.path)
            continue;
        m_route = std::string(route.path);
        if (route.method != http::verb::unknown && method != route.method &&
            !(method == http::verb::head && route.method == http::verb::get))
            return send(Reply::error(405, "That method isn't allowed here."));
        return (this->*route.handle)();
    }
    send(Reply::error(404, "Not found."));
}

void HttpConnection::health()
{
    send(Reply::json(200, json::object{{"status", "ok"}}));
}

void HttpConnection::ready()
{
    if (m_loop.services.draining)
        return send(Reply::error(503, "The server is stopping."));
    // A write, not a read: a read-only or full database fails every sign-in, so it is not ready.
    viaStore([](Store &store) {
        store.countHit("readyz", 0);
        return Reply::json(200, json::object{{"status", "ready"}});
    });
}

bool HttpConnection::allowed(const char *limit, const std::string &key, int64_t perWindow, int64_t windowSeconds,
                             const std::string &message)
{
    if (m_loop.services.limiter.allow(key, perWindow, windowSeconds, m_loop.services.now()))
        return true;
    m_loop.services.metrics.refused(limit);
    m_refused = true;
    send(Reply::error(429, message));
    return false;
}

void HttpConnection::startLogin()
{
    const ServerConfig &config = m_loop.services.config;
    if (!allowed("code_requests_per_client", "start-client:" + m_client, config.codeRequestsPerClientPerHour, 3600,
                 "Too many sign-in requests from your network. Try again later."))
        return;
    m_loop.services.store.post(
        [self = shared_from_this(), body = m_request.body(), client = m_client](Store &store) {
            Accounts::Start start;
            try {
                start = self->m_loop.services.accounts.startLogin(store, body, client, self->m_loop.services.now());
            } catch (const std::exception &error) {
                self->m_loop.services.metrics.databaseError();
                self->m_loop.services.log.error("database error",
                                                {{"request", self->m_requestId}, {"detail", error.what()}});
                start.reply = Reply::error(503, databaseTrouble);
            }
            self->onLoop([self, start = std::move(start)] {
                if (!start.mailTo || !self->m_loop.services.mailer) {
                    self->send(start.reply);
                    return;
                }
                self->m_loop.services.mailer->send(
                    self->m_loop.upstream, *start.mailTo, start.code,
                    [self, reply = start.reply](bool sent, const std::string &detail) {
                        if (sent) {
                            self->m_loop.services.log.info("code sent", {{"request", self->m_requestId}});
                            self->send(reply);
                            return;
                        }
                        self->m_loop.services.log.error("mail failure",
                                                        {{"request", self->m_requestId}, {"detail", detail}});
                        self->send(Reply::error(502, "Tovrin's server couldn't send the e-mail with your code. "
                                                     "Try again in a moment."));
                    });
            });
        },
        [self = shared_from_this()] { self->onLoop([self] { self->send(Reply::error(503, databaseTrouble)); }); });
}

void HttpConnection::verifyLogin()
{
    const ServerConfig &config = m_loop.services.config;
    if (!allowed("verifies_per_client", "verify-client:" + m_client, config.verifiesPerClientPerMinute, 60,
                 "Too many tries. Wait a minute and try again."))
        return;
    viaStore([this, body = m_request.body(), client = m_client, id = m_requestId](Store &store) {
        Reply reply = m_loop.services.accounts.verifyLogin(store, body, client, m_loop.services.now());
        if (reply.status == 200)
            m_loop.services.log.info("sign-in succeeded", {{"request", id}});
        else
            m_loop.services.log.info("sign-in failed", {{"request", id}, {"status", reply.status}});
        return reply;
    });
}

void HttpConnection::signOut()
{
    viaStore([this, authorization = std::string(m_request[http::field::authorization]), body = m_request.body(),
              id = m_requestId](Store &store) {
        std::optional<int64_t> user;
        Reply reply = m_loop.services.accounts.signOut(store, authorization, body, m_loop.services.now(), &user);
        if (user) {
            m_loop.services.companion.revoke(*user); // its phones' streams end
            m_loop.services.log.info("sign-out", {{"request", id}, {"user", *user}});
        }
        return reply;
    });
}

void HttpConnection::me()
{
    withUser([this](Store &store, const Store::SessionUser &user) {
        return m_loop.services.accounts.me(store, user, m_loop.services.now());
    });
}

void HttpConnection::usage()
{
    withUser([this, body = m_request.body()](Store &store, const Store::SessionUser &user) {
        return m_loop.services.accounts.addUsage(store, user, body, m_loop.services.now());
    });
}

void HttpConnection::speechToken()
{
    withUser(
        [this](Store &store, const Store::SessionUser &user) {
            const Services &services = m_loop.services;
            if (services.accounts.overLimit(store, user, services.now()))
                return Reply::error(402, "You've used all your listening minutes for this month.");
            if (!services.accounts.withinHourlyCap(store, "stt-user:" + std::to_string(user.userId),
                                                   services.config.speechTokensPerUserPerHour, services.now())) {
                services.metrics.refused("speech_tokens_per_user");
                return Reply::error(429, "Too many speech tokens were asked for. Try again later.");
            }
            return goOn();
        },
        [self = shared_from_this()](const Store::SessionUser &user) {
            const Services &services = self->m_loop.services;
            if (services.localSpeech) {
                // The scheme the client used, as a trusted TLS proxy reports it.
                const bool secure = !services.config.trustedProxies.empty() &&
                                    beast::iequals(self->m_request["x-forwarded-proto"], "https");
                return self->send(services.localSpeech->grant(user.userId, self->m_request[http::field::host], secure,
                                                              services.now()));
            }
            self->m_loop.services.speech.issue(self->m_loop.upstream, [self](Reply reply, const std::string &detail) {
                if (!detail.empty())
                    self->m_loop.services.log.warn(
                        "upstream failure",
                        {{"request", self->m_requestId}, {"route", "/stt-token"}, {"detail", detail}});
                self->send(reply);
            });
        });
}

// The local speech socket; other speech modes have none.
void HttpConnection::listen()
{
    if (!m_loop.services.localSpeech)
        return send(Reply::error(404, "Not found."));
    auto admission = ListenSession::admit(m_request, *m_loop.services.localSpeech, m_loop.services.now());
    if (const Reply *refusal = std::get_if<Reply>(&admission))
        return send(*refusal, true);
    logRequest(101, 0);
    m_stream.expires_never();
    auto session = std::make_shared<ListenSession>(m_stream.release_socket(), *m_loop.services.localSpeech,
                                                   std::move(std::get<ListenSession::Admission>(admission)), m_lease);
    session->start(std::move(m_request));
}

void HttpConnection::answer()
{
    withUser(
        [this](Store &store, const Store::SessionUser &user) {
            const Services &services = m_loop.services;
            if (services.config.llmUrl.empty())
                return Reply::error(503, "No answer model is configured on this server.");
            if (!services.accounts.withinHourlyCap(store, "answer-user:" + std::to_string(user.userId),
                                                   services.config.answersPerUserPerHour, services.now())) {
                services.metrics.refused("answers_per_hour");
                return Reply::error(429, "You've asked for many answers this hour. Try again later.");
            }
            return goOn();
        },
        [self = shared_from_this()](const Store::SessionUser &user) {
            Services &services = self->m_loop.services;
            auto input = AnswerInput::parse(self->m_request.body());
            if (const std::string *problem = std::get_if<std::string>(&input))
                return self->send(Reply::error(400, *problem));
            std::unique_ptr<AnswerSlots::Slot> slot = services.slots.acquire(user.userId);
            if (!slot) {
                services.metrics.refused("answers_at_once");
                return self->send(Reply::error(429, "Too many answers are being written for you at once. Wait for "
                                                    "one to finish."));
            }
            const AnswerInput &question = std::get<AnswerInput>(input);
            const auto messages = services.prompt.render(question);
            AnswerRelay::Ask ask;
            ask.userId = user.userId;
            ask.watch = services.companion.begin(user.userId, question.question);
            ask.request = chatRequest(services.config, messages);
            ask.slot = std::move(slot);
            ask.lease = self->m_lease;
            ask.requestId = self->m_requestId;
            ask.client = self->m_clientAddress;
            ask.started = self->m_started;
            self->m_stream.expires_never();
            auto relay = std::make_shared<AnswerRelay>(self->m_stream.release_socket(), self->m_loop, std::move(ask));
            relay->start();
        });
}

// /companion and below: the phone's page, pairing, its session and its event stream.
void HttpConnection::companion()
{
    std::string_view target = m_request.target();
    target = target.substr(0, target.find('?'));
    const http::verb method = m_request.method();
    const bool get = method == http::verb::get || method == http::verb::head;
    const auto wrongMethod = [this] { send(Reply::error(405, "That method isn't allowed here.")); };
    if (const CompanionPage::Asset *asset = CompanionPage::find(target)) {
        if (!get)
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
        return withUser([this, pair, sessionHash](Store &store, const Store::SessionUser &user) {
            if (pair)
                return CompanionAccess().pair(store, user, *sessionHash, m_loop.services.now());
            store.forgetCompanions(user.userId);
            m_loop.services.companion.revoke(user.userId);
            return Reply::json(200, json::object{});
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
        if (!get)
            return wrongMethod();
        const bool events = target == "/companion/events";
        m_loop.services.store.post(
            [self = shared_from_this(), events, cookie = std::string(m_request[http::field::cookie]),
             lastEventId = std::string(m_request["last-event-id"])](Store &store) {
                std::optional<CompanionAccess::Session> session;
                bool failed = false;
                try {
                    session = CompanionAccess().authenticate(store, cookie, self->m_loop.services.now());
                } catch (const std::exception &) {
                    failed = true;
                }
                self->onLoop([self, events, failed, lastEventId, session = std::move(session)] {
                    if (failed)
                        return self->send(Reply::error(503, databaseTrouble));
                    if (!session)
                        return self->send(Reply::error(401, CompanionAccess::notPaired));
                    if (!events)
                        return self->send(Reply::json(200, json::object{{"paired", true}}));
                    self->logRequest(200, 0);
                    self->m_stream.expires_never();
                    auto stream = std::make_shared<CompanionStream>(self->m_stream.release_socket(), self->m_loop,
                                                                    self->m_lease, *session, lastEventId);
                    stream->start();
                });
            },
            [self = shared_from_this()] { self->onLoop([self] { self->send(Reply::error(503, databaseTrouble)); }); });
        return;
    }
    send(Reply::error(404, "Not found."));
}

void HttpConnection::release()
{
    const std::string name(m_request.target().substr(10, m_request.target().find('?') == std::string_view::npos
                                                             ? std::string_view::npos
                                                             : m_request.target().find('?') - 10));
    const std::optional<std::filesystem::path> file = m_loop.services.config.releases.empty()
                                                          ? std::nullopt
                                                          : ReleasePath::resolve(m_loop.services.config.releases, name);
    if (!file)
        return send(Reply::error(404, "Not found."));
    http::file_body::value_type body;
    error_code error;
    body.open(file->c_str(), beast::file_mode::scan, error);
    if (error)
        return send(Reply::error(404, "Not found."));
    auto response = std::make_shared<http::response<http::file_body>>(http::status::ok, m_request.version());
    const bool json = file->extension() == ".json";
    response->set(http::field::content_type, json ? "application/json" : "application/octet-stream");
    response->set(http::field::cache_control, json ? "no-cache" : "public, max-age=3600");
    const uint64_t size = body.size();
    if (m_request.method() == http::verb::head) {
        response->content_length(size); // the head alone: the file is not read
    } else {
        response->body() = std::move(body);
        response->prepare_payload(); // content-length from the file's size
    }
    response->keep_alive(m_request.keep_alive());
    m_response = response;
    m_stream.expires_after(idleTimeout);
    logRequest(200, m_request.method() == http::verb::head ? 0 : size);
    auto write = [self = shared_from_this(), close = !m_request.keep_alive()](error_code error, size_t) {
        self->onWritten(close, error);
    };
    if (m_request.method() == http::verb::head) {
        auto serializer = std::make_shared<http::response_serializer<http::file_body>>(*response);
        http::async_write_header(m_stream, *serializer, [serializer, write](error_code e, size_t n) { write(e, n); });
    } else {
        http::async_write(m_stream, *response, std::move(write));
    }
}

void HttpConnection::onLoop(std::function<void()> work)
{
    asio::post(m_stream.get_executor(), std::move(work));
}

void HttpConnection::viaStore(std::function<Reply(Store &)> work)
{
    m_loop.services.store.post(
        [self = shared_from_this(), work = std::move(work)](Store &store) {
            Reply reply;
            try {
                reply = work(store);
            } catch (const std::exception &error) {
                self->m_loop.services.metrics.databaseError();
                self->m_loop.services.log.error("database error",
                                                {{"request", self->m_requestId}, {"detail", error.what()}});
                reply = Reply::error(503, databaseTrouble);
            }
            self->onLoop([self, reply = std::move(reply)] { self->send(reply); });
        },
        [self = shared_from_this()] { self->onLoop([self] { self->send(Reply::error(503, databaseTrouble)); }); });
}

void HttpConnection::withUser(std::function<Reply(Store &, const Store::SessionUser &)> work,
                              std::function<void(const Store::SessionUser &)> then)
{
    m_loop.services.store.post(
        [self = shared_from_this(), work = std::move(work), then = std::move(then),
         authorization = std::string(m_request[http::field::authorization])](Store &store) {
            Services &services = self->m_loop.services;
            try {
                const std::optional<Store::SessionUser> user =
                    services.accounts.authenticate(store, authorization, services.now());
                if (!user) {
                    self->onLoop([self] { self->send(Reply::error(401, Accounts::signedOut)); });
                    return;
                }
                Reply reply = work(store, *user);
                if (reply.status == 0 && then)
                    self->onLoop([then, user = *user] { then(user); });
                else
                    self->onLoop([self, reply = std::move(reply)] { self->send(reply); });
            } catch (const std::exception &error) {
                services.metrics.databaseError();
                services.log.error("database error", {{"request", self->m_requestId}, {"detail", error.what()}});
                self->onLoop([self] { self->send(Reply::error(503, databaseTrouble)); });
            }
        },
        [self = shared_from_this()] { self->onLoop([self] { self->send(Reply::error(503, databaseTrouble)); }); });
}

void HttpConnection::logRequest(unsigned status, size_t bytes)
{
    Services &services = m_loop.services;
    const auto took = std::chrono::steady_clock::now() - m_started;
    services.metrics.request(services.metrics.route(m_route), status, took);
    if (status == 429)
        services.log.info("limit hit", {{"request", m_requestId}, {"client", m_clientAddress}, {"route", m_route}});
    if (!services.log.enabled(Log::Level::Info))
        return;
    services.log.info("request", {{"request", m_requestId},
                                  {"client", m_clientAddress},
                                  {"method", std::string(m_request.method_string())},
                                  {"route", m_route},
                                  {"status", status},
                                  {"ms", std::chrono::duration<double, std::milli>(took).count()},
                                  {"bytes", bytes}});
}

void HttpConnection::send(const Reply &reply, bool close)
{
    auto response = std::make_shared<http::response<http::string_body>>(http::status(reply.status), 11);
    response->set(http::field::content_type, reply.contentType);
    response->set(http::field::cache_control, "no-store");
    for (const auto &[name, value] : reply.headers)
        response->set(name, value);
    if (reply.status == 503 || reply.status == 429)
        response->set(http::field::retry_after, reply.status == 503 ? "5" : "60");
    close = close || !m_request.keep_alive() || m_loop.services.draining;
    response->keep_alive(!close);
    const bool head = m_request.method() == http::verb::head;
    if (head)
        response->content_length(reply.body.size()); // the head of what GET would answer
    else
        response->body() = reply.body;
    if (!head)
        response->prepare_payload();
    m_response = response;
    m_stream.expires_after(idleTimeout);
    logRequest(reply.status, head ? 0 : reply.body.size());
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
    if (m_refused) {
        m_refused = false;
        m_pause.expires_after(refusalPause);
        m_pause.async_wait([self = shared_from_this()](error_code error) {
            if (!error)
                self->readHeader();
        });
        return;
    }
    readHeader();
}
