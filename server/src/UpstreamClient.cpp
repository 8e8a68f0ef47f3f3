#include "UpstreamClient.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>

#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

struct GlobalInit {
    GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Handlers of one transfer, shared with what is already posted so cancel() can silence them.
struct Sink {
    UpstreamClient::Handlers handlers;
    bool cancelled = false;
};

struct Transfer {
    UpstreamClient::Id id = 0;
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    curl_slist *recipients = nullptr;
    UpstreamClient::Request request;
    size_t uploaded = 0;
    std::shared_ptr<Sink> sink;
    asio::io_context *loop = nullptr;
    std::vector<UpstreamClient::Id> *ready = nullptr; // the client's list of transfers with news
    bool headSeen = false;
    bool headPending = false; // seen, not yet handed over
    bool queued = false;      // on the ready list
    long status = 0;
    std::string inbox; // bytes not yet handed over
    char error[CURL_ERROR_SIZE] = {};

    ~Transfer()
    {
        curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
        curl_slist_free_all(recipients);
    }

    template <typename F> void post(F call)
    {
        asio::post(*loop, [sink = sink, call = std::move(call)]() mutable {
            if (!sink->cancelled)
                call(sink->handlers);
        });
    }

    void noteHead()
    {
        if (headSeen)
            return;
        headSeen = true;
        headPending = true;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        markReady();
    }

    void markReady()
    {
        if (!queued) {
            queued = true;
            ready->push_back(id);
        }
    }
};

// Called by curl inside curl_multi_socket_action: the bytes wait in the transfer's inbox and are
// handed over once curl has returned, all that came in one wake-up at once.
size_t onWrite(char *bytes, size_t size, size_t count, void *context)
{
    auto *transfer = static_cast<Transfer *>(context);
    transfer->noteHead();
    transfer->inbox.append(bytes, size * count);
    transfer->markReady();
    return size * count;
}

size_t onRead(char *buffer, size_t size, size_t count, void *context)
{
    auto *transfer = static_cast<Transfer *>(context);
    const std::string &body = *transfer->request.body;
    const size_t n = std::min(size * count, body.size() - transfer->uploaded);
    std::memcpy(buffer, body.data() + transfer->uploaded, n);
    transfer->uploaded += n;
    return n;
}

// One socket curl asked us to watch. The descriptor does not own the socket: curl closes it, after
// telling us to stop watching (CURL_POLL_REMOVE), when we release it.
struct Watch {
    explicit Watch(asio::io_context &loop, curl_socket_t socket) : descriptor(loop, socket), socket(socket) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t socket;
    int wanted = 0; // CURL_POLL_IN / OUT / INOUT
    bool reading = false;
    bool writing = false;
    bool removed = false;
};

} // namespace

class UpstreamClient::Impl {
public:
    explicit Impl(asio::io_context &loop) : loop(loop), timer(loop)
    {
        static GlobalInit init;
        multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }

    ~Impl()
    {
        for (auto &[_, transfer] : running) {
            transfer->sink->cancelled = true;
            curl_multi_remove_handle(multi, transfer->easy);
        }
        running.clear();
        curl_multi_cleanup(multi);
        for (auto &[_, watch] : watches)
            forget(*watch);
    }

    Id start(Request request, Handlers handlers)
    {
        auto transfer = std::make_unique<Transfer>();
        transfer->id = ++lastId;
        transfer->request = std::move(request);
        transfer->sink = std::make_shared<Sink>();
        transfer->sink->handlers = std::move(handlers);
        transfer->loop = &loop;
        transfer->ready = &ready;
        transfer->easy = curl_easy_init();
        configure(*transfer);
        const Id id = transfer->id;
        Transfer *raw = transfer.get();
        running.emplace(id, std::move(transfer));
        // curl starts it from its timer callback, on the loop's next turn.
        if (curl_multi_add_handle(multi, raw->easy) != CURLM_OK) {
            Outcome failed;
            failed.detail = "curl refused the transfer";
            raw->post([failed](Handlers &h) {
                if (h.end)
                    h.end(failed);
            });
            running.erase(id);
        }
        return id;
    }

    void cancel(Id id)
    {
        const auto found = running.find(id);
        if (found == running.end())
            return;
        found->second->sink->cancelled = true;
        curl_multi_remove_handle(multi, found->second->easy); // closes its connection
        running.erase(found);
    }

private:
    void configure(Transfer &t)
    {
        CURL *easy = t.easy;
        const Request &r = t.request;
        curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, r.connectTimeoutMs);
        if (r.timeoutMs > 0)
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, r.timeoutMs);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, r.smtp ? "smtp,smtps" : "http,https");
        curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
        // A model server does not answer "100 Continue": send the body at once.
        t.headers = curl_slist_append(t.headers, "Expect:");
        for (const std::string &header : r.headers)
            t.headers = curl_slist_append(t.headers, header.c_str());
        if (!r.smtp)
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers);
        if (r.smtp) {
            curl_easy_setopt(easy, CURLOPT_MAIL_FROM, r.mailFrom.c_str());
            for (const std::string &to : r.mailTo)
                t.recipients = curl_slist_append(t.recipients, to.c_str());
            curl_easy_setopt(easy, CURLOPT_MAIL_RCPT, t.recipients);
            curl_easy_setopt(easy, CURLOPT_USE_SSL, r.requireTls ? long(CURLUSESSL_ALL) : long(CURLUSESSL_TRY));
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
            curl_easy_setopt(easy, CURLOPT_READDATA, &t);
            curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(r.body ? r.body->size() : 0));
        } else {
            if (r.body) {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body->size()));
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body->data());
            }
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
        }
    }

    static int onSocket(CURL *, curl_socket_t socket, int what, void *context, void *)
    {
        auto *self = static_cast<Impl *>(context);
        auto found = self->watches.find(socket);
        if (what == CURL_POLL_REMOVE) {
            if (found != self->watches.end()) {
                self->forget(*found->second);
                self->watches.erase(found);
            }
            return 0;
        }
        if (found == self->watches.end())
            found = self->watches.emplace(socket, std::make_shared<Watch>(self->loop, socket)).first;
        found->second->wanted = what;
        self->arm(found->second);
        return 0;
    }

    // curl moves its deadline on nearly every action. The timer is re-armed only when the deadline
    // comes earlier; a later one is picked up when the timer fires, which spares a cancel and a
    // handler per action.
    static int onTimer(CURLM *, long timeoutMs, void *context)
    {
        auto *self = static_cast<Impl *>(context);
        if (timeoutMs < 0) {
            self->deadline.reset();
            return 0;
        }
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        self->deadline = due;
        if (!self->timerArmed || due < self->timer.expiry())
            self->armTimer(due);
        return 0;
    }

    void armTimer(std::chrono::steady_clock::time_point due)
    {
        timerArmed = true;
        timer.expires_at(due); // cancels a pending wait, whose handler sees operation_aborted
        timer.async_wait([this](error_code error) {
            if (error)
                return;
            timerArmed = false;
            if (!deadline)
                return;
            if (*deadline > std::chrono::steady_clock::now()) {
                armTimer(*deadline);
                return;
            }
            deadline.reset();
            act(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    void arm(const std::shared_ptr<Watch> &watch)
    {
        if (watch->wanted & CURL_POLL_IN)
            await(watch, asio::posix::stream_descriptor::wait_read, &Watch::reading, CURL_CSELECT_IN);
        if (watch->wanted & CURL_POLL_OUT)
            await(watch, asio::posix::stream_descriptor::wait_write, &Watch::writing, CURL_CSELECT_OUT);
    }

    // One wait for `type` on the socket, unless one is already pending (`pending` says which).
    void await(const std::shared_ptr<Watch> &watch, asio::posix::stream_descriptor::wait_type type,
               bool Watch::*pending, int event)
    {
        if ((*watch).*pending)
            return;
        (*watch).*pending = true;
        watch->descriptor.async_wait(type, [this, watch, pending, event](error_code error) {
            (*watch).*pending = false;
            if (error || watch->removed)
                return;
            act(watch->socket, event);
            if (!watch->removed)
                arm(watch);
        });
    }

    void forget(Watch &watch)
    {
        watch.removed = true;
        watch.wanted = 0;
        error_code ignored;
        watch.descriptor.cancel(ignored);
        watch.descriptor.release(); // curl closes the socket itself
    }

    void act(curl_socket_t socket, int events)
    {
        int active = 0;
        curl_multi_socket_action(multi, socket, events, &active);
        deliver();
        int left = 0;
        while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            Transfer *transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            const CURLcode code = message->data.result;
            // Out of the running set before any handler runs, so a handler's cancel() finds nothing.
            auto node = running.extract(transfer->id);
            curl_multi_remove_handle(multi, transfer->easy);
            finish(*node.mapped(), code);
        }
    }

    // Hands over what the transfers on the ready list received, on the loop and outside curl, so
    // handlers may cancel or start transfers. Each transfer's bytes of this wake-up go as one.
    void deliver()
    {
        std::vector<Id> now;
        now.swap(ready);
        for (const Id id : now) {
            const auto found = running.find(id);
            if (found == running.end())
                continue;
            Transfer &transfer = *found->second;
            transfer.queued = false;
            const std::shared_ptr<Sink> sink = transfer.sink;
            if (transfer.headPending) {
                transfer.headPending = false;
                if (sink->handlers.head)
                    sink->handlers.head(transfer.status);
                if (sink->cancelled)
                    continue; // cancelled by its handler: `transfer` is gone
            }
            if (!transfer.inbox.empty()) {
                // The transfer gets this emptied buffer back: with two buffers taking turns, a
                // piece costs no allocation. The handler may cancel, which destroys `transfer`.
                delivering.swap(transfer.inbox);
                if (sink->handlers.data)
                    sink->handlers.data(delivering);
                delivering.clear();
            }
        }
    }

    void finish(Transfer &transfer, CURLcode code)
    {
        Outcome outcome;
        outcome.ok = code == CURLE_OK;
        outcome.timedOut = code == CURLE_OPERATION_TIMEDOUT;
        outcome.couldNotConnect =
            code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY;
        outcome.detail = transfer.error[0] ? transfer.error : curl_easy_strerror(code);
        const std::shared_ptr<Sink> sink = transfer.sink;
        if (sink->cancelled)
            return;
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        if (!transfer.headSeen && !transfer.request.smtp && (outcome.ok || status != 0)) {
            // a head without any body still counts
            if (sink->handlers.head)
                sink->handlers.head(status);
            if (sink->cancelled)
                return;
        }
        if (sink->handlers.end)
            sink->handlers.end(outcome);
    }

    asio::io_context &loop;
    asio::steady_timer timer;
    std::optional<std::chrono::steady_clock::time_point> deadline; // curl's, when it wants one
    bool timerArmed = false;
    CURLM *multi = nullptr;
    std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
    std::unordered_map<Id, std::unique_ptr<Transfer>> running; // looked up for every delivery
    std::string delivering;                                    // the bytes being handed over
    std::vector<Id> ready;                                     // transfers with a head or bytes not yet handed over
    Id lastId = 0;
};

UpstreamClient::UpstreamClient(asio::io_context &loop) : d(std::make_unique<Impl>(loop)) {}

UpstreamClient::~UpstreamClient() = default;

UpstreamClient::Id UpstreamClient::start(Request request, Handlers handlers)
{
    return d->start(std::move(request), std::move(handlers));
}

void UpstreamClient::cancel(Id id)
{
    d->cancel(id);
}

void UpstreamClient::fetch(Request request, std::function<void(long, std::string, Outcome)> done)
{
    struct State {
        long status = 0;
        std::string body;
    };
    auto state = std::make_shared<State>();
    Handlers handlers;
    handlers.head = [state](long status) { state->status = status; };
    handlers.data = [state](std::string_view bytes) {
        if (state->body.size() < 1'000'000)
            state->body += bytes;
    };
    handlers.end = [state, done = std::move(done)](Outcome outcome) {
        done(state->status, std::move(state->body), std::move(outcome));
    };
    start(std::move(request), std::move(handlers));
}
