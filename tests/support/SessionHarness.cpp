#include "support/SessionHarness.h"

#include "support/TestUtil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QTest>
#include <QTimer>

#include <thread>

SessionHarness::SessionHarness(const std::function<void(SessionHarness &)> &prepare)
{
    TestUtil::isolateSettings();
    qputenv("TOVRIN_SERVER", http.url().toEncoded());
    qputenv("TOVRIN_TOKEN", "session-token");
    settings.setUseMic(false);

    if (prepare)
        prepare(*this);
    // After the test's own scripts, which are played first.
    http.routeJson("GET", "/stt-token", 200, R"({"token":"speech-token"})");
    http.routeJson("POST", "/usage", 200, "{}");
    // Answers that no test scripted stay open.
    http.route("POST", "/answer",
               LoopbackHttpServer::Script().head(200, {{"content-type", "text/event-stream"}}).hang());

    SessionController::Dependencies deps;
    deps.backend = &backend;
    deps.settings = &settings;
    auto micSource = std::make_unique<FakeAudioSource>();
    mic = micSource.get();
    if (makeSystemCapture) {
        deps.systemCapture = makeSystemCapture();
    } else {
        auto systemSource = std::make_unique<FakeAudioSource>();
        system = systemSource.get();
        deps.systemCapture = std::move(systemSource);
    }
    deps.micCapture = std::move(micSource);
    deps.makeStream = [this](const QString &label, DeepgramStream::TokenProvider tokenProvider) {
        streamsMade << label;
        if (recogniserLanguages)
            tokenProvider = [inner = std::move(tokenProvider), languages = *recogniserLanguages] {
                return inner().then([languages](Result<SpeechGrant> grant) {
                    if (grant)
                        grant.value().languages = languages;
                    return grant;
                });
            };
        auto stream = SessionController::makeStream(label, std::move(tokenProvider), speech.url());
        // Reconnections in tests wait tens of milliseconds, not seconds.
        stream->setRetryUnit(std::chrono::milliseconds(20));
        return stream;
    };
    deps.now = [this] { return now; };
    deps.requestMicrophoneAccess = [this](std::function<void(bool)> answer) {
        micRequests << answer;
        if (micAnswerAtOnce)
            answer(*micAnswerAtOnce);
    };
    deps.usageInterval = usageInterval;
    controller = std::make_unique<SessionController>(std::move(deps));
}

SessionHarness::~SessionHarness()
{
    controller.reset();
    // Streams and answers are deleted later: let that happen while the peers still exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    drainMainThread();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void SessionHarness::answerMicFromAnotherThread(int index, bool granted)
{
    std::thread([answer = micRequests.at(index), granted] { answer(granted); }).join();
}

bool SessionHarness::startConnected()
{
    controller->start();
    return waitFor([this] { return controller->systemAudio() == SessionController::Health::Ok; });
}

bool SessionHarness::startConnectedWithMic()
{
    Q_ASSERT(!micAnswerAtOnce); // the platform answers once
    if (!startConnected() || !waitFor([this] { return micRequests.size() == 1; }))
        return false;
    micRequests.first()(true);
    return waitFor([this] { return controller->mic() == SessionController::Health::Ok; });
}

void SessionHarness::sayAsInterviewer(const QByteArray &message)
{
    speech.replyAfterAudio(++m_interviewerChunks, {message});
    system->deliver(QByteArray(3200, '\0'));
}

bool SessionHarness::commitLine(TranscriptLine::Speaker speaker, const QString &text)
{
    const QList<TranscriptLine> &lines = controller->lines();
    const QUuid before = lines.isEmpty() ? QUuid() : lines.last().id;
    const QByteArray message = LoopbackSpeechService::results(text, true, true);
    if (speaker == TranscriptLine::Speaker::Interviewer)
        sayAsInterviewer(message);
    else if (!say(message))
        return false;
    return waitFor([&] {
        return !lines.isEmpty() && lines.last().id != before && lines.last().speaker == speaker &&
               lines.last().text == text;
    });
}

bool SessionHarness::waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    // Sleeps only while no event is due, so a benchmark's round trips are not rounded up to a
    // polling period; the timer wakes the wait to look at the deadline.
    const QDeadlineTimer deadline(timeoutMs);
    QTimer wakeUp;
    wakeUp.start(20);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

bool SessionHarness::drainMainThread()
{
    // Posted events run in order, so once this one has run, all earlier ones have too.
    auto done = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [done] { *done = true; }, Qt::QueuedConnection);
    return waitFor([done] { return *done; });
}

QList<double> SessionHarness::usageReports() const
{
    QList<double> seconds;
    for (const LoopbackHttpServer::Request &request : http.requests("/usage"))
        seconds << request.json().value(QLatin1String("sttSeconds")).toDouble(-1);
    return seconds;
}

QList<QJsonObject> SessionHarness::answerRequests() const
{
    QList<QJsonObject> bodies;
    for (const LoopbackHttpServer::Request &request : http.requests("/answer"))
        bodies << request.json();
    return bodies;
}

QList<QPair<QString, QString>> SessionHarness::transcriptOf(const QJsonObject &answerRequest)
{
    QList<QPair<QString, QString>> lines;
    for (const QJsonValue &line : answerRequest.value(QLatin1String("transcript")).toArray())
        lines << qMakePair(line[QLatin1String("speaker")].toString(), line[QLatin1String("text")].toString());
    return lines;
}
