#include "backend/BackendClient.h"
// stub: to be implemented
#include <QtConcurrent>
AnswerStream::AnswerStream(QObject *parent) : QObject(parent) {}
AnswerStream::~AnswerStream() = default;
QJsonObject BackendClient::AnswerRequest::toJson() const { return {}; }
BackendClient &BackendClient::shared() { static BackendClient *c = new BackendClient; return *c; }
BackendClient::BackendClient(QObject *parent) : QObject(parent) {}
BackendClient::~BackendClient() = default;
std::optional<QString> BackendClient::token() const { return std::nullopt; }
bool BackendClient::isSignedIn() const { return false; }
QFuture<Result<std::optional<QString>>> BackendClient::startLogin(const QString &) { return QtFuture::makeReadyFuture(Result<std::optional<QString>>(BackendError::signedOut())); }
QFuture<Result<void>> BackendClient::verifyLogin(const QString &, const QString &) { return QtFuture::makeReadyFuture(Result<void>(BackendError::signedOut())); }
QFuture<void> BackendClient::signOut() { return QtFuture::makeReadyFuture(); }
QFuture<Result<Account>> BackendClient::account() { return QtFuture::makeReadyFuture(Result<Account>(BackendError::signedOut())); }
QFuture<Result<QString>> BackendClient::speechToken() { return QtFuture::makeReadyFuture(Result<QString>(BackendError::signedOut())); }
QFuture<void> BackendClient::reportUsage(double) { return QtFuture::makeReadyFuture(); }
std::unique_ptr<AnswerStream> BackendClient::answer(const AnswerRequest &) { return std::unique_ptr<AnswerStream>(new AnswerStream); }
