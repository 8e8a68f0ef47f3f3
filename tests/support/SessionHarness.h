#pragma once

#include "backend/BackendClient.h"
#include "session/AppSettings.h"
#include "session/SessionController.h"
#include "support/FakeAudioSource.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackSpeechService.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>

// A session engine wired to real peers: the real BackendClient against a loopback product server,
// real speech streams against a loopback speech service. Only the two capture sources, the clock
// and the microphone access answer are stand-ins.
//
//     SessionHarness h;                    // signed in, settings isolated, no microphone
//     QVERIFY(h.startConnected());         // start() and wait for the interviewer stream
//     h.say(LoopbackSpeechService::results("Why?", true, true));
//     QTRY_COMPARE(h.answerRequests().size(), 1);
class SessionHarness {
public:
    // Called before the controller exists, so a test can change settings or script routes; its
    // scripts come before the defaults (a speech token, usage accepted, answers left open).
    explicit SessionHarness(const std::function<void(SessionHarness &)> &prepare = {});
    ~SessionHarness();
    SessionHarness(const SessionHarness &) = delete;
    SessionHarness &operator=(const SessionHarness &) = delete;

    LoopbackHttpServer http;
    LoopbackSpeechService speech;
    BackendClient backend;
    AppSettings settings;

    // The controller's clock; move it with advance().
    QDateTime now = QDateTime(QDate(2025, 3, 1), QTime(9, 0), Qt::UTC);
    void advance(double seconds) { now = now.addMSecs(qint64(seconds * 1000)); }

    // Answer to give to microphone access requests at once (on the asking thread); none keeps
    // them in `micRequests` for the test to answer when and where it likes.
    std::optional<bool> micAnswerAtOnce;
    QList<std::function<void(bool)>> micRequests;
    // Answers the request `index` from a thread of its own, as the platform may.
    void answerMicFromAnotherThread(int index, bool granted);

    std::chrono::milliseconds usageInterval{std::chrono::minutes(10)};

    // Languages every speech grant names, as the product server's own recogniser does (the
    // loopback speech service stands in for it); none: grants name none.
    std::optional<QStringList> recogniserLanguages;

    // Labels of the streams the controller made, in order.
    QStringList streamsMade;

    // Set in `prepare` to capture system audio with a real source instead; `system` then stays
    // null.
    std::function<std::unique_ptr<AudioSource>()> makeSystemCapture;

    std::unique_ptr<SessionController> controller;
    FakeAudioSource *system = nullptr; // owned by the controller
    FakeAudioSource *mic = nullptr;    // owned by the controller
    SessionController &c() { return *controller; }

    // start(), then waits for the interviewer stream to report connected.
    bool startConnected();
    // With the microphone on and its access request held: start(), wait for the interviewer's
    // stream, grant access, wait for the user's stream. The user's connection is then the newest.
    bool startConnectedWithMic();
    // A service message to the newest open connection (the user's stream once it is open).
    bool say(const QByteArray &message) { return speech.sendText(message); }
    // A service message to the interviewer's connection even while the user's is open: the
    // service answers the interviewer's next audio chunk with it. Counts on being the only one
    // to deliver system audio.
    void sayAsInterviewer(const QByteArray &message);
    // One final, speech-final result for `speaker`; waits until its line is committed.
    bool commitLine(TranscriptLine::Speaker speaker, const QString &text);

    // Waits up to `timeoutMs` for `condition`, serving the event loop.
    static bool waitFor(const std::function<bool()> &condition, int timeoutMs = 10000);
    // Serves the event loop until everything already posted to the main thread has run.
    static bool drainMainThread();

    // What the product server received.
    QList<double> usageReports() const;
    QList<QJsonObject> answerRequests() const;
    // The transcript of an answer request as (speaker, text) pairs.
    static QList<QPair<QString, QString>> transcriptOf(const QJsonObject &answerRequest);

private:
    int m_interviewerChunks = 0;
};

namespace QTest {
// Notices in failure messages: the text in quotes, or none.
template <> inline char *toString(const std::optional<QString> &notice)
{
    return qstrdup(notice ? ('"' + notice->toUtf8() + '"').constData() : "none");
}
} // namespace QTest
