#pragma once

#include "speech/DeepgramStream.h"

#include <QList>
#include <QMutex>
#include <QPromise>
#include <QString>
#include <QTest>

#include <memory>
#include <optional>

namespace StreamTestUtil {

using Event = DeepgramStream::Event;

inline QString reconnecting()
{
    return QString::fromUtf8("Reconnecting to speech service\xe2\x80\xa6");
}

// "-" for nothing, else "interim:<t>", "final:<t>", "FINAL:<t>" (speech-final), "failed:<t>",
// "connected", "utteranceEnd": tables state events as text.
inline QString describe(const std::optional<Event> &event)
{
    using Kind = Event::Kind;
    if (!event)
        return QStringLiteral("-");
    switch (event->kind) {
    case Kind::Interim: return QStringLiteral("interim:") + event->text;
    case Kind::Final: return (event->speechFinal ? QStringLiteral("FINAL:") : QStringLiteral("final:")) + event->text;
    case Kind::Failed: return QStringLiteral("failed:") + event->text;
    case Kind::Connected: return QStringLiteral("connected");
    case Kind::UtteranceEnd: return QStringLiteral("utteranceEnd");
    case Kind::LanguageUnavailable: return QStringLiteral("languageUnavailable:") + event->text;
    }
    return QStringLiteral("?");
}

// The events of one stream, taken on its network thread, with the stream's retry delay at the
// moment of each event.
class EventLog {
public:
    void attach(DeepgramStream &stream)
    {
        stream.onEvent = [this, s = &stream](const Event &event) {
            QMutexLocker locker(&m_mutex);
            m_events << describe(event);
            m_delays << s->retryDelay();
        };
    }

    QStringList events() const
    {
        QMutexLocker locker(&m_mutex);
        return m_events;
    }
    int size() const { return int(events().size()); }
    int count(const QString &described) const { return int(events().count(described)); }
    QList<quint64> delays() const
    {
        QMutexLocker locker(&m_mutex);
        return m_delays;
    }

private:
    mutable QMutex m_mutex;
    QStringList m_events;
    QList<quint64> m_delays;
};

// A token provider for tests. Scripted: call n answers with script[n] (the last entry once the
// script runs out); an empty optional answers with a cancelled future that carries no result.
// Manual: every call returns a pending future that the test resolves with resolve().
class TokenSource {
public:
    using Answer = std::optional<Result<SpeechGrant>>;

    explicit TokenSource(QList<Answer> script = {Result<SpeechGrant>(QStringLiteral("speech-token"))})
        : m_state(std::make_shared<State>())
    {
        m_state->script = std::move(script);
    }

    static TokenSource manual()
    {
        TokenSource source(QList<Answer>{});
        source.m_state->manual = true;
        return source;
    }

    DeepgramStream::TokenProvider provider() const
    {
        return [state = m_state]() -> QFuture<Result<SpeechGrant>> {
            QMutexLocker locker(&state->mutex);
            const int call = state->calls++;
            if (state->manual) {
                auto promise = std::make_shared<QPromise<Result<SpeechGrant>>>();
                promise->start();
                state->pending.append(promise);
                return promise->future();
            }
            const Answer &answer = state->script.value(call, state->script.last());
            if (!answer)
                return QFuture<Result<SpeechGrant>>();
            return QtFuture::makeReadyFuture(*answer);
        };
    }

    int calls() const
    {
        QMutexLocker locker(&m_state->mutex);
        return m_state->calls;
    }

    // Manual mode: answers call number `call` (0-based).
    void resolve(int call, const Result<SpeechGrant> &result)
    {
        std::shared_ptr<QPromise<Result<SpeechGrant>>> promise;
        {
            QMutexLocker locker(&m_state->mutex);
            promise = m_state->pending.value(call);
        }
        QVERIFY(promise);
        promise->addResult(result);
        promise->finish();
    }

private:
    struct State {
        QMutex mutex;
        QList<Answer> script;
        bool manual = false;
        int calls = 0;
        QList<std::shared_ptr<QPromise<Result<SpeechGrant>>>> pending;
    };
    std::shared_ptr<State> m_state;
};

} // namespace StreamTestUtil
