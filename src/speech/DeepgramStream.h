#pragma once

#include "common/BackendError.h"
#include "common/Result.h"
#include "common/SpeechGrant.h"

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// One live transcription connection to the speech service, across all its reconnections.
// `send` may be called from any thread and never blocks; events arrive on the stream's own
// network thread, so consumers hop to their thread before touching state.
//
// The stream owns a network thread where its socket, keep-alive timer and retry timers live, so a
// busy owner thread never delays audio. Destroy it on the thread that created it (the session
// engine's deleter calls deleteLater()); never from inside onEvent.
class DeepgramStream : public QObject {
    Q_OBJECT
public:
    struct Event {
        // LanguageUnavailable: the recogniser a grant names has no model for the stream's language
        // (`text`, its code); this connection listens in the default language instead.
        enum class Kind { Interim, Final, Failed, Connected, UtteranceEnd, LanguageUnavailable };

        static Event interim(QString text) { return {Kind::Interim, std::move(text), false}; }
        static Event final(QString text, bool speechFinal) { return {Kind::Final, std::move(text), speechFinal}; }
        // `error` is none while the stream reconnects by itself; a failure that stays has one.
        static Event failed(QString message, std::optional<BackendError> error = std::nullopt)
        {
            return {Kind::Failed, std::move(message), false, std::move(error)};
        }
        static Event connected() { return {Kind::Connected, {}, false}; }
        static Event utteranceEnd() { return {Kind::UtteranceEnd, {}, false}; }
        static Event languageUnavailable(QString code) { return {Kind::LanguageUnavailable, std::move(code), false}; }

        bool operator==(const Event &) const = default;

        Kind kind;
        QString text;     // interim/final transcript, or the failure message
        bool speechFinal; // Final only
        std::optional<BackendError> error = std::nullopt; // Failed only
    };

    // Called once at the start of every connection attempt, on the stream's network thread.
    using TokenProvider = std::function<QFuture<Result<SpeechGrant>>()>;

    // `serviceBase` gives scheme, host and port; path and query are fixed. A grant that names a
    // service base is used there instead, for that connection.
    DeepgramStream(QString label, TokenProvider tokenProvider, QUrl serviceBase = defaultServiceBase(),
                   QObject *parent = nullptr);
    ~DeepgramStream() override;

    const QString &label() const { return m_label; }

    // Set before start(); unset drops events. Called on the stream's network thread. It must not
    // wait for the thread that calls stop() (stop() waits for it).
    std::function<void(const Event &)> onEvent;

    void start();
    void send(const QByteArray &chunk);
    // Waits for an onEvent call under way to return; after that no event starts until the next
    // start(), and a failure of the torn-down connection is not reported. May be called from
    // onEvent.
    void stop();

    // The wait before the next reconnection attempt, in units of retryUnit(): 1, 2, 4, 8, 16, 16, …
    // after consecutive failures, back to 1 once a connection opens.
    quint64 retryDelay() const;

    // Length of one unit of retryDelay() (1 s). Set before start().
    void setRetryUnit(std::chrono::milliseconds unit);
    std::chrono::milliseconds retryUnit() const;

    // How long a connection may take from the TCP connect to the end of the handshake (60 s);
    // past it the attempt counts as a connection failure. Set before start().
    void setHandshakeTimeout(std::chrono::milliseconds timeout);

    // The service's language code of the speech ("en" unless set). Set before start(). A grant
    // whose recogniser lacks it gets the default language for that connection.
    void setLanguage(const QString &code);
    QString language() const;

    // wss://api.deepgram.com, or TOVRIN_SPEECH_URL's scheme, host and port.
    static QUrl defaultServiceBase();
    // The full listen URL for a base: /v1/listen with the fixed query, plus "&language=<code>"
    // for any language but the service's default, so an English connection never changes.
    static QUrl listenURL(const QUrl &serviceBase, const QString &language = {});
    // The language the service assumes when the query names none.
    static constexpr const char *defaultLanguage = "en";
    // One service text message to at most one event. Pure: no state, never throws.
    static std::optional<Event> handle(QByteArrayView message);

    // The query of every connection request, exactly as sent.
    static const char *const listenQuery;

private:
    class Worker;
    void deliver(const Event &event);

    QString m_label;
    // Implementation state lives behind this (network thread, socket, timers, lock).
    struct Private;
    std::unique_ptr<Private> d;
};
