#include "backend/BackendClient.h"

#include "backend/Config.h"
#include "backend/EndpointURL.h"
#include "backend/EventStream.h"
#include "backend/Keychain.h"
#include "common/HeaderValue.h"
#include "common/LogCategories.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPromise>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

namespace {

constexpr int clientTimeoutMs = 30'000;
constexpr int requestTimeoutMs = 60'000;
constexpr int answerTimeoutMs = 90'000;

const QString cantReach = QStringLiteral("Can't reach Tovrin. Check your internet connection.");
const QString noResponse = QStringLiteral("No response from Tovrin.");

// --- Futures resolved on the client's thread -------------------------------------------------

template <typename T> using PromisePtr = std::shared_ptr<QPromise<T>>;

// Runs `work` on the context's thread (now, when already there) with a started promise.
template <typename T> QFuture<T> onThreadOf(QObject *context, std::function<void(PromisePtr<T>)> work)
{
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    QFuture<T> future = promise->future();
    if (QThread::currentThread() == context->thread())
        work(promise);
    else
        QMetaObject::invokeMethod(
            context, [promise, work = std::move(work)] { work(promise); }, Qt::QueuedConnection);
    return future;
}

template <typename T> void resolve(const PromisePtr<T> &promise, T value)
{
    promise->addResult(std::move(value));
    promise->finish();
}

// --- Request core ----------------------------------------------------------------------------

Result<QNetworkRequest> makeRequest(const QString &path, bool authenticated, const BackendClient &client)
{
    QNetworkRequest request(EndpointURL::of(path));
    request.setTransferTimeout(requestTimeoutMs);
    // Qt keeps every header across redirects, the bearer token included: follow only those that
    // stay with our server.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setRawHeader("content-type", "application/json");
    request.setRawHeader("user-agent", "Tovrin/" + Config::appVersion().toUtf8());
    if (authenticated) {
        const std::optional<QString> token = client.token();
        if (!token)
            return BackendError::signedOut();
        request.setRawHeader("authorization", "Bearer " + token->toUtf8());
    }
    return request;
}

// A request body that is sent once per answer it asks for. Qt's HTTP layer sends a request again
// when the connection closes before an answer head (up to three more times), rewinding the body
// first; no request attribute turns that off in Qt 6.4. A POST must be one exchange (a usage report
// counted once, one sign-in code, one answer), so the body refuses that rewind and Qt fails the
// reply with ContentReSendError instead of repeating it. A redirect that keeps the method (307,
// 308) is an answer that asks for the body again: it allows one rewind.
class OneShotBody final : public QIODevice {
public:
    explicit OneShotBody(QByteArray data) : m_data(std::move(data)) { open(QIODevice::ReadOnly); }

    // Owned by the reply from here on.
    void attachTo(QNetworkReply *reply)
    {
        setParent(reply);
        // Qt reports the redirect's head on this thread before it asks for the rewind.
        connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            m_mayRewind = status == 307 || status == 308;
        });
    }

    bool isSequential() const override { return true; }
    bool reset() override
    {
        if (!std::exchange(m_mayRewind, false))
            return false;
        m_position = 0;
        return true;
    }
    qint64 bytesAvailable() const override { return m_data.size() - m_position + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *out, qint64 max) override
    {
        const qint64 n = std::min<qint64>(max, m_data.size() - m_position);
        std::memcpy(out, m_data.constData() + m_position, size_t(n));
        m_position += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const QByteArray m_data;
    qint64 m_position = 0;
    bool m_mayRewind = false;
};

QNetworkReply *send(QNetworkAccessManager *manager, QNetworkRequest request, const QByteArray &method,
                    const std::optional<QJsonObject> &body)
{
    if (method == "GET")
        return manager->get(request); // safe to repeat: Qt may resend it on a stale connection
    const QByteArray data = body ? QJsonDocument(*body).toJson(QJsonDocument::Compact) : QByteArray();
    request.setHeader(QNetworkRequest::ContentLengthHeader, data.size());
    // Streamed from the device as it is: Qt's own copy of the body would be rewindable again.
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    auto *device = new OneShotBody(data);
    QNetworkReply *reply =
        method == "POST" ? manager->post(request, device) : manager->sendCustomRequest(request, method, device);
    device->attachTo(reply);
    return reply;
}

// What the reply holds now. A reply Qt ended itself (a time-out) is closed, and reading it would
// only make Qt warn on standard error.
QByteArray readAvailable(QNetworkReply *reply)
{
    return reply->isOpen() ? reply->readAll() : QByteArray();
}

// An error body is kept up to this much from its start: plenty for any message, and bounded
// whatever the peer sends.
constexpr qsizetype maxErrorBodyBytes = 64 * 1024;

void keepStart(QByteArray &body, const QByteArray &more)
{
    body.append(more.left(maxErrorBodyBytes - body.size()));
}

// The reply's error, with one correction. When an answer ends with the connection's close, Qt can
// take that close for a connection that died before the answer and want to send the request
// again (after reading the answer). OneShotBody refuses, and the error says so; but an answer had
// come, and a cut body would have shown as a different error: it is whole.
QNetworkReply::NetworkError replyError(QNetworkReply *reply, bool answered)
{
    const QNetworkReply::NetworkError error = reply->error();
    return answered && error == QNetworkReply::ContentReSendError ? QNetworkReply::NoError : error;
}

std::optional<int> httpStatus(QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return std::nullopt;
    return status.toInt();
}

bool isSuccess(int status)
{
    return status >= 200 && status <= 299;
}

bool isRedirect(int status)
{
    return status >= 300 && status <= 399;
}

// For a reply without any HTTP status: the peer took the connection but never gave an HTTP
// answer (it closed at once, or spoke something Qt could not read as HTTP). Qt reports bytes
// that are not HTTP as the peer closing the connection, so the two cannot be told apart. A
// scheme Qt cannot speak (ProtocolUnknownError) never reached a peer: that is no connection.
// A POST whose connection closed before any answer ends in ContentReSendError (see OneShotBody):
// the peer took it and said nothing.
bool peerGaveNoHttpAnswer(QNetworkReply::NetworkError error)
{
    return error == QNetworkReply::NoError || error == QNetworkReply::RemoteHostClosedError ||
           error == QNetworkReply::ProtocolFailure || error == QNetworkReply::ContentReSendError;
}

// A transport failure, told like every other request tells it rather than in the network
// stack's words ("Connection refused"). Qt ends a transfer that went idle for too long by aborting
// it, and says "Operation canceled"; we never abort a reply we still listen to, so here that can
// only be the time-out, and the user is told so.
BackendError transportFailure(const QNetworkReply *reply)
{
    if (reply->error() == QNetworkReply::OperationCanceledError)
        return BackendError::other(QStringLiteral("The request timed out."));
    return BackendError::network(cantReach);
}

// Turns a response into success or a BackendError. `status` is absent when the peer never gave
// an HTTP answer; `errorBody` is asked for only when the status needs it and yields nothing when
// the body could not be read. A 401 ends the sign-in: the token goes, and `client` (when given)
// tells its watchers at once, so the tray menu and the windows say "Sign In…".
Result<void> check(std::optional<int> status, const std::function<std::optional<QByteArray>()> &errorBody,
                   BackendClient *client = nullptr)
{
    if (!status)
        return BackendError::network(noResponse);
    if (isSuccess(*status))
        return {};
    if (*status == 401) {
        const bool hadToken = client && client->isSignedIn();
        Keychain::remove();
        if (hadToken)
            Q_EMIT client->signedInChanged();
        return BackendError::signedOut();
    }
    if (const std::optional<QByteArray> body = errorBody()) {
        const QJsonDocument document = QJsonDocument::fromJson(*body);
        const QJsonValue error = document.object().value(QLatin1String("error"));
        if (document.isObject() && error.isString())
            return BackendError::server(error.toString());
    }
    return BackendError::server(QStringLiteral("Tovrin's server returned an error (%1).").arg(*status));
}

// --- Decoding answers ------------------------------------------------------------------------

BackendError unreadable(const QString &endpoint, const QString &why)
{
    return BackendError::other(
        QStringLiteral("Tovrin's server sent an answer that could not be read (%1: %2).").arg(endpoint, why));
}

Result<QJsonObject> decodeObject(const QByteArray &body, const QString &endpoint)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        return unreadable(endpoint, QStringLiteral("not JSON"));
    if (!document.isObject())
        return unreadable(endpoint, QStringLiteral("not a JSON object"));
    return document.object();
}

Result<QString> requiredText(const QJsonObject &object, const char *key, const QString &endpoint)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return unreadable(endpoint, QStringLiteral("\"%1\" is missing").arg(QLatin1String(key)));
    if (!value.isString())
        return unreadable(endpoint, QStringLiteral("\"%1\" is not text").arg(QLatin1String(key)));
    return value.toString();
}

Result<qint64> requiredInteger(const QJsonObject &object, const char *key, const QString &endpoint)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return unreadable(endpoint, QStringLiteral("\"%1\" is missing").arg(QLatin1String(key)));
    // Whole numbers only, also when written with a fraction of zero ("3.0").
    const double number = value.toDouble();
    constexpr double limit = 9007199254740992.0; // 2^53: beyond it a double no longer counts in ones
    if (!value.isDouble() || !std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > limit)
        return unreadable(endpoint, QStringLiteral("\"%1\" is not a whole number").arg(QLatin1String(key)));
    return value.toInteger(qint64(number));
}

} // namespace

// --- AnswerRequest ---------------------------------------------------------------------------

namespace {

// The first `limit` code points of `text`, never splitting a surrogate pair.
QString firstCharacters(const QString &text, qsizetype limit)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isLowSurrogate())
            continue;
        if (count++ == limit)
            return text.left(i);
    }
    return text;
}

} // namespace

QJsonObject BackendClient::AnswerRequest::toJson() const
{
    QJsonArray lines;
    for (const TranscriptLine &line : transcript)
        lines.append(line.toJson());
    QJsonObject object{
        {QStringLiteral("question"), question},
        {QStringLiteral("transcript"), lines},
        {QStringLiteral("resume"), firstCharacters(resume, maxResumeCharacters)},
        {QStringLiteral("jobDescription"), jobDescription},
        {QStringLiteral("extraInstructions"), extraInstructions},
    };
    if (!language.isEmpty())
        object.insert(QStringLiteral("language"), language);
    return object;
}

// --- AnswerTransfer: one streamed POST /answer, on the client's thread ------------------------

class AnswerTransfer : public QObject {
    Q_OBJECT
public:
    AnswerTransfer(BackendClient *client, QJsonObject body, qint64 timeoutMs)
        : m_client(client), m_body(std::move(body)), m_timeoutMs(timeoutMs)
    {
    }

    ~AnswerTransfer() override { dropReply(); }

    // Set from the consumer's thread when the stream is deleted: nothing is emitted after it.
    void detach() { m_detached.store(true); }

    void start()
    {
        if (m_detached.load())
            return;
        if (!m_client) {
            fail(BackendError::other(QStringLiteral("The connection to Tovrin's server is gone.")));
            return;
        }
        Result<QNetworkRequest> request = makeRequest(QStringLiteral("/answer"), true, *m_client);
        if (!request) {
            fail(request.error());
            return;
        }
        request.value().setTransferTimeout(int(m_timeoutMs));
        m_reply = send(m_client->manager(), request.value(), "POST", m_body);
        connect(m_reply, &QNetworkReply::metaDataChanged, this, &AnswerTransfer::onHead);
        connect(m_reply, &QNetworkReply::readyRead, this, &AnswerTransfer::onData);
        connect(m_reply, &QNetworkReply::finished, this, &AnswerTransfer::onFinished);
    }

    void stop()
    {
        detach();
        dropReply();
        deleteLater();
    }

Q_SIGNALS:
    void piece(const QString &text);
    void finished();
    void failed(const BackendError &error);

private:
    enum class Mode { WaitingForHead, Streaming, CollectingErrorBody, Done };

    void onHead()
    {
        if (m_mode != Mode::WaitingForHead)
            return;
        const std::optional<int> status = httpStatus(m_reply);
        if (!status || isRedirect(*status))
            return; // Qt follows redirects itself: wait for the head that counts
        m_status = *status;
        // Any other status is judged once the reply is complete: Qt itself reads a 401 to its
        // end before it reports anything.
        m_mode = isSuccess(*status) ? Mode::Streaming : Mode::CollectingErrorBody;
    }

    void onData()
    {
        if (m_mode == Mode::WaitingForHead)
            onHead();
        if (m_mode == Mode::Streaming)
            consume(readAvailable(m_reply));
        else if (m_mode == Mode::CollectingErrorBody)
            keepStart(m_errorBody, readAvailable(m_reply));
    }

    void onFinished()
    {
        if (m_mode == Mode::Done)
            return;
        onData();
        if (m_mode == Mode::Done)
            return;
        const QNetworkReply::NetworkError error = replyError(m_reply, m_mode != Mode::WaitingForHead);
        qCDebug(lcBackend) << "answer stream ended: status" << httpStatus(m_reply).value_or(0) << "network error"
                           << error;
        if (m_mode == Mode::WaitingForHead) {
            if (const std::optional<int> status = httpStatus(m_reply)) {
                // A redirect that was not followed is an answer like any other error status.
                m_status = *status;
                m_mode = Mode::CollectingErrorBody;
                keepStart(m_errorBody, readAvailable(m_reply));
            }
        }
        switch (m_mode) {
        case Mode::Streaming:
            if (error != QNetworkReply::NoError) {
                fail(transportFailure(m_reply));
                return;
            }
            if (const std::optional<QByteArray> last = m_splitter.finish()) {
                if (!handleLine(*last))
                    return;
            }
            m_mode = Mode::Done;
            dropReply();
            if (!m_detached.load())
                Q_EMIT finished();
            return;
        case Mode::CollectingErrorBody: {
            // A server that refuses early (413, 429) answers while the request is still being
            // sent and closes: the transfer then fails, yet its whole answer may be here. A body
            // that was cut short does not read as the error object, and the status speaks instead.
            fail(check(
                     m_status, [&]() -> std::optional<QByteArray> { return m_errorBody; }, m_client)
                     .error());
            return;
        }
        case Mode::WaitingForHead:
            // No HTTP status ever came: a peer that gave no HTTP answer, or no connection at all.
            if (peerGaveNoHttpAnswer(error))
                fail(check(std::nullopt, [] { return std::nullopt; }).error());
            else
                fail(transportFailure(m_reply));
            return;
        case Mode::Done:
            return;
        }
    }

    // Splits and decodes; stops as soon as an error event ended the stream or the consumer left.
    void consume(const QByteArray &bytes)
    {
        for (const QByteArray &line : m_splitter.feed(bytes)) {
            if (!handleLine(line))
                return;
        }
        if (m_splitter.overflowed())
            fail(unreadable(QStringLiteral("/answer"), QStringLiteral("a line is longer than %1 MB")
                                                           .arg(EventStream::LineSplitter::defaultMaxLineBytes >> 20)));
    }

    // False when reading must stop.
    bool handleLine(const QByteArray &line)
    {
        if (m_detached.load() || m_mode == Mode::Done)
            return false;
        const EventStream::Event event = EventStream::decodeLine(line);
        switch (event.kind) {
        case EventStream::Event::Kind::Ignored:
            return true;
        case EventStream::Event::Kind::Piece:
            Q_EMIT piece(event.text);
            return !m_detached.load();
        case EventStream::Event::Kind::Error:
            fail(BackendError::server(event.text));
            return false;
        }
        return true;
    }

    void fail(const BackendError &error)
    {
        m_mode = Mode::Done;
        dropReply();
        if (!m_detached.load())
            Q_EMIT failed(error);
    }

    // Disconnects first, so aborting cannot call back into us.
    void dropReply()
    {
        if (!m_reply)
            return;
        QNetworkReply *reply = m_reply;
        m_reply = nullptr;
        disconnect(reply, nullptr, this, nullptr);
        if (reply->isRunning())
            reply->abort();
        reply->deleteLater();
    }

    QPointer<BackendClient> m_client;
    QJsonObject m_body;
    const qint64 m_timeoutMs;
    QPointer<QNetworkReply> m_reply;
    std::atomic<bool> m_detached{false};
    Mode m_mode = Mode::WaitingForHead;
    int m_status = 0;
    QByteArray m_errorBody;
    EventStream::LineSplitter m_splitter;
};

// --- AnswerStream ----------------------------------------------------------------------------

AnswerStream::AnswerStream(QObject *parent) : QObject(parent) {}

AnswerStream::~AnswerStream()
{
    if (!m_transfer)
        return;
    // Our own signals disconnect with us; the transfer stops on its thread at the next turn of
    // its event loop, and the flag keeps it from doing anything more until then.
    m_transfer->detach();
    QMetaObject::invokeMethod(m_transfer, &AnswerTransfer::stop, Qt::QueuedConnection);
}

// --- BackendClient ---------------------------------------------------------------------------

BackendClient &BackendClient::shared()
{
    static BackendClient *client = [] {
        auto *c = new BackendClient;
        if (QCoreApplication *app = QCoreApplication::instance(); app && c->thread() != app->thread())
            c->moveToThread(app->thread());
        return c;
    }();
    return *client;
}

BackendClient::BackendClient(QObject *parent) : QObject(parent), m_answerTimeoutMs(answerTimeoutMs)
{
    qRegisterMetaType<BackendError>();
}

BackendClient::~BackendClient() = default;

void BackendClient::setAnswerTimeout(std::chrono::milliseconds timeout)
{
    m_answerTimeoutMs = std::clamp<qint64>(timeout.count(), 1, INT_MAX);
}

QNetworkAccessManager *BackendClient::manager()
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (!m_manager) {
        m_manager = new QNetworkAccessManager(this);
        m_manager->setTransferTimeout(clientTimeoutMs);
    }
    return m_manager;
}

std::optional<QString> BackendClient::token() const
{
    std::optional<QString> token =
        qEnvironmentVariableIsSet("TOVRIN_TOKEN") ? qEnvironmentVariable("TOVRIN_TOKEN") : Keychain::load();
    // A token no request could carry is no token: being signed in means requests can be made.
    if (token && !HeaderValue::isSafe(token->toUtf8()))
        return std::nullopt;
    return token;
}

bool BackendClient::isSignedIn() const
{
    return token().has_value();
}

namespace {

using Done = std::function<void(Result<QByteArray>)>;

// One whole-body exchange; `done` runs on the client's thread.
void request(BackendClient *client, QNetworkAccessManager *manager, const QByteArray &method, const QString &path,
             const std::optional<QJsonObject> &body, bool authenticated, Done done)
{
    Result<QNetworkRequest> built = makeRequest(path, authenticated, *client);
    if (!built) {
        done(built.error());
        return;
    }
    QNetworkReply *reply = send(manager, built.value(), method, body);
    // Read as it arrives, so an error body is bounded while it comes in.
    auto received = std::make_shared<QByteArray>();
    auto take = [reply, received] {
        const std::optional<int> status = httpStatus(reply);
        if (status && !isSuccess(*status))
            keepStart(*received, readAvailable(reply));
        else
            received->append(readAvailable(reply));
    };
    QObject::connect(reply, &QNetworkReply::readyRead, client, take);
    QObject::connect(reply, &QNetworkReply::finished, client,
                     [client, reply, take, received, method, path, done = std::move(done)] {
                         reply->deleteLater();
                         take();
                         const std::optional<int> status = httpStatus(reply);
                         const QNetworkReply::NetworkError error = replyError(reply, status.has_value());
                         // The path names the endpoint only; bodies (addresses, codes) and headers are never logged.
                         qCDebug(lcBackend).noquote()
                             << method << path << "status" << status.value_or(0) << "network error" << error;
                         const QByteArray bytes = *received;
                         if (status && !isSuccess(*status)) {
                             // An error status: its body explains it. A body cut short does not
                             // read as the error object (see the answer stream).
                             Result<void> checked = check(
                                 status, [&]() -> std::optional<QByteArray> { return bytes; }, client);
                             done(checked.error());
                             return;
                         }
                         if (!status) {
                             if (peerGaveNoHttpAnswer(error))
                                 done(check(status, [] { return std::nullopt; }).error());
                             else
                                 done(BackendError::network(cantReach));
                             return;
                         }
                         if (error != QNetworkReply::NoError) {
                             done(BackendError::network(cantReach)); // the head came, the rest did not
                             return;
                         }
                         done(bytes);
                     });
}

} // namespace

template <typename T>
QFuture<Result<T>> BackendClient::exchange(const QByteArray &method, const QString &path,
                                           std::optional<QJsonObject> body, bool authenticated,
                                           std::function<Result<T>(const QByteArray &)> decode)
{
    using R = Result<T>;
    return onThreadOf<R>(this, [=, this](PromisePtr<R> promise) {
        request(this, manager(), method, path, body, authenticated, [promise, decode](Result<QByteArray> answer) {
            resolve(promise, answer ? decode(answer.value()) : R(answer.error()));
        });
    });
}

QFuture<Result<std::optional<QString>>> BackendClient::startLogin(const QString &email)
{
    using R = Result<std::optional<QString>>;
    return exchange<std::optional<QString>>(
        "POST", QStringLiteral("/auth/start"), QJsonObject{{QStringLiteral("email"), email}}, false,
        [](const QByteArray &body) {
            // Any body that does not read as a start response simply carries no code.
            const QJsonValue code = QJsonDocument::fromJson(body).object().value(QLatin1String("devCode"));
            return R(code.isString() ? std::optional<QString>(code.toString()) : std::nullopt);
        });
}

QFuture<Result<void>> BackendClient::verifyLogin(const QString &email, const QString &code)
{
    const QString endpoint = QStringLiteral("/auth/verify");
    return exchange<void>("POST", endpoint,
                          QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("code"), code}}, false,
                          [this, endpoint](const QByteArray &body) -> Result<void> {
                              const Result<QJsonObject> object = decodeObject(body, endpoint);
                              if (!object)
                                  return object.error();
                              const Result<QString> token = requiredText(object.value(), "token", endpoint);
                              if (!token)
                                  return token.error();
                              // Required in the answer, though not used here.
                              if (const Result<QString> email = requiredText(object.value(), "email", endpoint); !email)
                                  return email.error();
                              if (!Keychain::save(token.value()))
                                  return BackendError::other(QString::fromUtf8(Keychain::noKeyringMessage));
                              Q_EMIT signedInChanged();
                              return {};
                          });
}

QFuture<void> BackendClient::signOut()
{
    return onThreadOf<void>(this, [this](PromisePtr<void> promise) {
        request(this, manager(), "POST", QStringLiteral("/auth/signout"), std::nullopt, true,
                [this, promise](const Result<QByteArray> &) {
                    // Signed out locally whatever the server said, or whether it heard at all.
                    Keychain::remove();
                    Q_EMIT signedInChanged();
                    promise->finish();
                });
    });
}

QFuture<Result<Account>> BackendClient::account()
{
    const QString endpoint = QStringLiteral("/me");
    return exchange<Account>("GET", endpoint, std::nullopt, true,
                             [endpoint](const QByteArray &body) -> Result<Account> {
                                 const Result<QJsonObject> object = decodeObject(body, endpoint);
                                 if (!object)
                                     return object.error();
                                 const Result<QString> email = requiredText(object.value(), "email", endpoint);
                                 if (!email)
                                     return email.error();
                                 const Result<qint64> used = requiredInteger(object.value(), "minutesUsed", endpoint);
                                 if (!used)
                                     return used.error();
                                 const Result<qint64> limit = requiredInteger(object.value(), "minutesLimit", endpoint);
                                 if (!limit)
                                     return limit.error();
                                 return Account{email.value(), used.value(), limit.value()};
                             });
}

QFuture<Result<SpeechGrant>> BackendClient::speechToken()
{
    const QString endpoint = QStringLiteral("/stt-token");
    return exchange<SpeechGrant>(
        "GET", endpoint, std::nullopt, true, [endpoint](const QByteArray &body) -> Result<SpeechGrant> {
            const Result<QJsonObject> object = decodeObject(body, endpoint);
            if (!object)
                return object.error();
            const Result<QString> token = requiredText(object.value(), "token", endpoint);
            if (!token)
                return token.error();
            // A server that recognises speech itself says where; an address other than its own is
            // ignored, and TOVRIN_SPEECH_URL still decides when it is set.
            const QJsonValue url = object.value().value(QLatin1String("url"));
            if (!url.isString() || qEnvironmentVariableIsSet("TOVRIN_SPEECH_URL"))
                return SpeechGrant(token.value());
            SpeechGrant grant(token.value(), SpeechGrant::sameServer(Config::serverURL(), url.toString()));
            // Its languages describe the server's own recogniser, so they count only where the
            // stream goes there. Short codes only; anything else in the list is skipped.
            const QJsonValue languages = object.value().value(QLatin1String("languages"));
            if (!grant.serviceBase.isEmpty() && languages.isArray()) {
                grant.languages = QStringList();
                for (const QJsonValue &code : languages.toArray())
                    if (code.isString() && !code.toString().isEmpty() && code.toString().size() <= 16)
                        grant.languages->append(code.toString());
            }
            return grant;
        });
}

QFuture<Result<CompanionPairing>> BackendClient::pairCompanion()
{
    const QString endpoint = QStringLiteral("/companion/pair");
    return exchange<CompanionPairing>(
        "POST", endpoint, QJsonObject{}, true, [endpoint](const QByteArray &body) -> Result<CompanionPairing> {
            const Result<QJsonObject> object = decodeObject(body, endpoint);
            if (!object)
                return object.error();
            const Result<QString> secret = requiredText(object.value(), "secret", endpoint);
            if (!secret)
                return secret.error();
            // Only a plain secret goes into the link, so it can't change what the link opens.
            static const QRegularExpression plain(QStringLiteral("^[0-9a-f]{32,128}$"));
            if (!plain.match(secret.value()).hasMatch())
                return unreadable(endpoint, QStringLiteral("\"secret\" is not a pairing secret"));
            const Result<qint64> expiresIn = requiredInteger(object.value(), "expiresIn", endpoint);
            if (!expiresIn)
                return expiresIn.error();
            QUrl link = EndpointURL::of(QStringLiteral("/companion"));
            link.setQuery(QString());
            link.setFragment(secret.value());
            return CompanionPairing{link, int(expiresIn.value())};
        });
}

QFuture<Result<void>> BackendClient::forgetCompanions()
{
    const QString endpoint = QStringLiteral("/companion/forget");
    return exchange<void>("POST", endpoint, QJsonObject{}, true,
                          [](const QByteArray &) -> Result<void> { return {}; });
}

QFuture<void> BackendClient::reportUsage(double seconds)
{
    return onThreadOf<void>(this, [this, seconds](PromisePtr<void> promise) {
        // Below a second (or not a number at all) is not worth a report; nor is a value JSON
        // cannot carry.
        if (!(seconds >= 1.0) || !std::isfinite(seconds)) {
            promise->finish();
            return;
        }
        request(this, manager(), "POST", QStringLiteral("/usage"), QJsonObject{{QStringLiteral("sttSeconds"), seconds}},
                true, [promise](const Result<QByteArray> &) { promise->finish(); });
    });
}

std::unique_ptr<AnswerStream> BackendClient::answer(const AnswerRequest &request)
{
    std::unique_ptr<AnswerStream> stream(new AnswerStream);
    auto *transfer = new AnswerTransfer(this, request.toJson(), m_answerTimeoutMs.load());
    transfer->moveToThread(thread());
    connect(transfer, &AnswerTransfer::piece, stream.get(), &AnswerStream::piece);
    connect(transfer, &AnswerTransfer::finished, stream.get(), &AnswerStream::finished);
    connect(transfer, &AnswerTransfer::failed, stream.get(), &AnswerStream::failed);
    stream->m_transfer = transfer;
    // Started from the event loop, so even an immediate failure reaches a consumer that connects
    // after this call returns.
    QMetaObject::invokeMethod(transfer, &AnswerTransfer::start, Qt::QueuedConnection);
    return stream;
}

#include "BackendClient.moc"
