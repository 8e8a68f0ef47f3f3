#pragma once

#include "common/BackendError.h"
#include "common/Result.h"
#include "common/SpeechGrant.h"
#include "common/TranscriptLine.h"

#include <QFuture>
#include <QUrl>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class AnswerTransfer;

struct Account {
    QString email;
    qint64 minutesUsed = 0;
    qint64 minutesLimit = 0;
};

// A pairing link for the user's phone: the server's address, "/companion", and in the fragment a
// new single-use secret (the fragment never reaches a server log). Valid for `expiresIn` seconds.
struct CompanionPairing {
    QUrl link;
    int expiresIn = 0;
};

// A running answer: pieces arrive as signals, then exactly one of finished() or failed(). The
// signals come from the event loop of the thread that called BackendClient::answer() (the
// client's thread in practice), never from within answer() itself, so connecting right after the
// call misses nothing. Deleting the object cancels the transfer; no signal follows. It may be
// deleted from a slot connected to its own signals.
class AnswerStream : public QObject {
    Q_OBJECT
public:
    ~AnswerStream() override;

Q_SIGNALS:
    void piece(const QString &text);
    void finished();
    void failed(const BackendError &error);

protected:
    explicit AnswerStream(QObject *parent = nullptr);
    friend class BackendClient;

private:
    AnswerTransfer *m_transfer = nullptr; // lives on the client's thread; deleted through stop()
};

// The product server's HTTP API. Operations may be called from any thread; the work runs on the
// client's own thread and futures resolve there.
class BackendClient : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool signedIn READ isSignedIn NOTIFY signedInChanged)
public:
    struct AnswerRequest {
        QString question;
        QList<TranscriptLine> transcript;
        QString resume;
        QString jobDescription;
        QString extraInstructions;
        // The language code the answer is to be written in; empty leaves it to the server, and
        // the field is then not sent at all.
        QString language;

        // The most of the resume the server takes, in characters (code points); toJson() sends
        // at most that much, so a long resume shortens the context instead of failing the answer.
        static constexpr qsizetype maxResumeCharacters = 100'000;

        QJsonObject toJson() const;
    };

    // Created on first use (thread-safe), never released; lives on the main thread.
    static BackendClient &shared();

    explicit BackendClient(QObject *parent = nullptr);
    ~BackendClient() override;

    // The token requests carry: TOVRIN_TOKEN when set (even empty), else the stored token; none
    // when that one could not be sent in a header (HeaderValue::isSafe). Signed in = a token.
    std::optional<QString> token() const;
    bool isSignedIn() const;

    QFuture<Result<std::optional<QString>>> startLogin(const QString &email);
    QFuture<Result<void>> verifyLogin(const QString &email, const QString &code);
    QFuture<void> signOut();
    QFuture<Result<Account>> account();
    QFuture<Result<SpeechGrant>> speechToken();
    QFuture<void> reportUsage(double seconds);
    QFuture<Result<CompanionPairing>> pairCompanion();
    // Ends every phone's companion session and every open pairing link of the user.
    QFuture<Result<void>> forgetCompanions();

    // Returns at once; dropping the stream cancels it.
    std::unique_ptr<AnswerStream> answer(const AnswerRequest &request);

    // How long an answer may go without data before it fails (90 s). Affects answers started
    // afterwards; safe from any thread.
    void setAnswerTimeout(std::chrono::milliseconds timeout);

Q_SIGNALS:
    // After a sign-in stored its token or a sign-out removed it; from the client's thread.
    void signedInChanged();

private:
    friend class AnswerTransfer;
    QNetworkAccessManager *manager(); // created on first use, on the client's thread
    // One whole-body exchange whose successful body `decode` turns into the result.
    template <typename T>
    QFuture<Result<T>> exchange(const QByteArray &method, const QString &path, std::optional<QJsonObject> body,
                                bool authenticated, std::function<Result<T>(const QByteArray &body)> decode);

    QNetworkAccessManager *m_manager = nullptr;
    std::atomic<qint64> m_answerTimeoutMs;
};
