#include "UpstreamClient.h"

#include <boost/asio/post.hpp>
#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace asio = boost::asio;

namespace {

struct Transfer {
    UpstreamClient::Id id = 0;
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    curl_slist *recipients = nullptr;
    UpstreamClient::Request request;
    size_t uploaded = 0;
    asio::any_io_executor executor;
    UpstreamClient::Handlers handlers;
    bool headSent = false;
    char error[CURL_ERROR_SIZE] = {};

    ~Transfer()
    {
        curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
        curl_slist_free_all(recipients);
    }

    void sendHead()
    {
        if (headSent)
            return;
        headSent = true;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (handlers.head)
            asio::post(executor, [head = handlers.head, status] { head(status); });
    }
};

size_t onWrite(char *bytes, size_t size, size_t count, void *context)
{
    auto *transfer = static_cast<Transfer *>(context);
    transfer->sendHead();
    if (transfer->handlers.data)
        asio::post(transfer->executor,
                   [data = transfer->handlers.data, piece = std::string(bytes, size * count)]() mutable {
                       data(std::move(piece));
                   });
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

struct GlobalInit {
    GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

} // namespace

class UpstreamClient::Impl {
public:
    Impl()
    {
        static GlobalInit init;
        multi = curl_multi_init();
        thread = std::thread([this] { run(); });
    }

    ~Impl()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        curl_multi_wakeup(multi);
        thread.join();
        for (auto &[_, transfer] : running)
            curl_multi_remove_handle(multi, transfer->easy);
        running.clear();
        curl_multi_cleanup(multi);
    }

    Id add(std::unique_ptr<Transfer> transfer)
    {
        const Id id = ++lastId;
        transfer->id = id;
        {
            std::lock_guard lock(mutex);
            toAdd.push_back(std::move(transfer));
        }
        curl_multi_wakeup(multi);
        return id;
    }

    void cancel(Id id)
    {
        {
            std::lock_guard lock(mutex);
            toCancel.push_back(id);
        }
        curl_multi_wakeup(multi);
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
        for (const std::string &header : r.headers)
            t.headers = curl_slist_append(t.headers, header.c_str());
        if (t.headers)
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

    void run()
    {
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> adding;
            std::vector<Id> cancelling;
            {
                std::lock_guard lock(mutex);
                if (stopping)
                    return;
                adding.swap(toAdd);
                cancelling.swap(toCancel);
            }
            for (auto &transfer : adding) {
                transfer->easy = curl_easy_init();
                configure(*transfer);
                curl_multi_add_handle(multi, transfer->easy);
                running.emplace(transfer->id, std::move(transfer));
            }
            for (Id id : cancelling) {
                const auto found = running.find(id);
                if (found == running.end())
                    continue; // already ended
                curl_multi_remove_handle(multi, found->second->easy);
                running.erase(found); // closes the connection
            }
            int active = 0;
            curl_multi_perform(multi, &active);
            int left = 0;
            while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                Transfer *transfer = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
                finish(*transfer, message->data.result);
                curl_multi_remove_handle(multi, transfer->easy);
                running.erase(transfer->id);
            }
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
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
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        if (!transfer.request.smtp && (outcome.ok || status != 0))
            transfer.sendHead(); // a head without any body still counts
        if (transfer.handlers.end)
            asio::post(transfer.executor, [end = transfer.handlers.end, outcome] { end(outcome); });
    }

    CURLM *multi = nullptr;
    std::thread thread;
    std::mutex mutex;
    bool stopping = false;
    std::vector<std::unique_ptr<Transfer>> toAdd;
    std::vector<Id> toCancel;
    std::map<Id, std::unique_ptr<Transfer>> running;
    std::atomic<Id> lastId{0};
};

UpstreamClient::UpstreamClient() : d(std::make_unique<Impl>()) {}

UpstreamClient::~UpstreamClient() = default;

UpstreamClient::Id UpstreamClient::start(Request request, asio::any_io_executor executor, Handlers handlers)
{
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->executor = std::move(executor);
    transfer->handlers = std::move(handlers);
    return d->add(std::move(transfer));
}

void UpstreamClient::cancel(Id id)
{
    d->cancel(id);
}

void UpstreamClient::fetch(Request request, asio::any_io_executor executor,
                           std::function<void(long, std::string, Outcome)> done)
{
    struct State {
        long status = 0;
        std::string body;
    };
    auto state = std::make_shared<State>();
    Handlers handlers;
    handlers.head = [state](long status) { state->status = status; };
    handlers.data = [state](std::string bytes) {
        if (state->body.size() < 1'000'000)
            state->body += bytes;
    };
    handlers.end = [state, done = std::move(done)](Outcome outcome) {
        done(state->status, std::move(state->body), std::move(outcome));
    };
    start(std::move(request), std::move(executor), std::move(handlers));
}
