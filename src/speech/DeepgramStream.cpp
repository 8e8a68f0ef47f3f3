#include "speech/DeepgramStream.h"
// stub: to be implemented
struct DeepgramStream::Private {};
DeepgramStream::DeepgramStream(QString label, TokenProvider, QUrl, QObject *parent) : QObject(parent), m_label(std::move(label)) {}
DeepgramStream::~DeepgramStream() = default;
void DeepgramStream::start() {}
void DeepgramStream::send(const QByteArray &) {}
void DeepgramStream::stop() {}
QUrl DeepgramStream::defaultServiceBase() { return QUrl(QStringLiteral("wss://api.deepgram.com")); }
QUrl DeepgramStream::listenURL(const QUrl &base) { return base; }
std::optional<DeepgramStream::Event> DeepgramStream::handle(QByteArrayView) { return std::nullopt; }
