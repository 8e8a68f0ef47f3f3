#include "session/SessionController.h"

#include "audio/AudioSource.h"
#include "audio/PCMConverter.h"
#include "backend/BackendClient.h"
#include "common/LogCategories.h"
#include "common/Shortcuts.h"
#include "session/AppSettings.h"
#include "session/InterviewRecord.h"
#include "session/Language.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QPointer>
#include <QStringList>
#include <QTextBoundaryFinder>
#include <QTimer>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

// Metered system-audio seconds not yet reported. Shared with the capture thread, which only ever
// adds; the lock is held for the one read, add or reset and nothing else.
class SessionController::UsageMeter {
public:
    void add(double seconds)
    {
        std::lock_guard guard(secondsLock);
        audioSeconds += seconds;
    }

    double take()
    {
        std::lock_guard guard(secondsLock);
        const double seconds = audioSeconds;
        audioSeconds = 0;
        return seconds;
    }

private:
    std::mutex secondsLock;
    double audioSeconds = 0;
};

namespace {

// Runs `work` on the main thread's event loop. The application object lives for the whole
// process, so posting to it is safe from any thread; `work` checks its own weak references.
template <typename Work> void postToMain(Work &&work)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::forward<Work>(work), Qt::QueuedConnection);
}

QString toggleShortcut()
{
    return Shortcuts::label(Shortcuts::Action::ToggleListening);
}

SessionController *sharedInstance = nullptr;

} // namespace

SessionController &SessionController::shared()
{
    if (!sharedInstance)
        qFatal("SessionController::shared() read before the application installed it");
    return *sharedInstance;
}

SessionController &SessionController::installShared(Dependencies dependencies)
{
    Q_ASSERT(!sharedInstance);
    sharedInstance = new SessionController(std::move(dependencies));
    return *sharedInstance;
}

std::shared_ptr<DeepgramStream> SessionController::makeStream(const QString &label,
                                                              DeepgramStream::TokenProvider tokenProvider,
                                                              const QUrl &serviceBase)
{
    // The last owner may be a capture thread that just locked its weak reference.
    return std::shared_ptr<DeepgramStream>(new DeepgramStream(label, std::move(tokenProvider), serviceBase),
                                           [](DeepgramStream *stream) { stream->deleteLater(); });
}

SessionController::SessionController(Dependencies dependencies, QObject *parent)
    : QObject(parent), m_deps(std::move(dependencies)), m_meter(std::make_shared<UsageMeter>())
{
    Q_ASSERT(m_deps.backend && m_deps.settings && m_deps.systemCapture && m_deps.micCapture && m_deps.makeStream &&
             m_deps.now && m_deps.requestMicrophoneAccess);
    followDeviceSettings();
    connect(m_deps.settings, &AppSettings::callAudioDeviceChanged, this, &SessionController::followDeviceSettings);
    connect(m_deps.settings, &AppSettings::microphoneDeviceChanged, this, &SessionController::followDeviceSettings);
    connect(m_deps.settings, &AppSettings::saveFailed, this, [this](const QString &message) { setFailure(message); });
}

void SessionController::followDeviceSettings()
{
    m_deps.systemCapture->setChosenDevice(m_deps.settings->callAudioDevice());
    m_deps.micCapture->setChosenDevice(m_deps.settings->microphoneDevice());
}

std::function<void(AudioSourceStatus)> SessionController::statusHandler(Speaker speaker)
{
    return [self = QPointer(this), run = m_run, speaker](AudioSourceStatus status) {
        postToMain([self, run, speaker, status] {
            if (self && self->m_run == run && self->m_isRunning)
                self->captureStatusChanged(speaker, status);
        });
    };
}

void SessionController::captureStatusChanged(Speaker speaker, AudioSourceStatus status)
{
    const bool interviewer = speaker == Speaker::Interviewer;
    bool &trouble = m_captureTrouble[slot(speaker)];
    QString notice;
    switch (status.state) {
    case AudioSourceStatus::State::Connecting:
        trouble = true;
        setHealth(speaker, Health::Connecting);
        notice = QStringLiteral("The sound server went away. Reconnecting to it…");
        break;
    case AudioSourceStatus::State::NoDevice:
        trouble = true;
        setHealth(speaker, Health::Problem);
        notice = interviewer ? QStringLiteral("No audio output found to capture audio from. Waiting for one…")
                             : QStringLiteral("No microphone found. Waiting for one…");
        break;
    case AudioSourceStatus::State::Flowing:
        // Audio flows again, but it reaches the service only once the stream is up.
        if (trouble)
            setHealth(speaker, m_streamHealth[slot(speaker)]);
        trouble = false;
        if (status.standIn)
            notice = interviewer ? QStringLiteral("The chosen output device isn't there, so Tovrin hears the "
                                                  "default output until it's back.")
                                 : QStringLiteral("The chosen microphone isn't there, so Tovrin uses the default "
                                                  "input until it's back.");
        break;
    }
    // A notice of the captures' own is replaced or cleared by their next status; any other stays.
    if (!notice.isEmpty()) {
        m_captureNotice = notice;
        setNotice(notice);
    } else if (!m_captureNotice.isEmpty() && m_notice == m_captureNotice) {
        m_captureNotice.clear();
        setNotice(std::nullopt);
    }
}

SessionController::~SessionController()
{
    // After the captures' stop() no capture callback starts, so nothing reaches the streams or the meter.
    stopCapturesAndStreams();
    dropAnswerTask();
}

void SessionController::toggle()
{
    if (m_isRunning)
        stop();
    else
        start();
}

void SessionController::start()
{
    if (m_isRunning)
        return;
    if (!m_deps.backend->isSignedIn()) {
        setFailure(QStringLiteral("Sign in to start listening."), NoticeAction::SignIn);
        return;
    }

    const quint64 run = ++m_run;
    qCInfo(lcSession) << "listening, run" << run;
    m_captureTrouble[0] = m_captureTrouble[1] = false;
    m_streamHealth[0] = m_streamHealth[1] = Health::Connecting;
    m_captureNotice.clear();
    setIsRunning(true);
    setNotice(std::nullopt);
    setHealth(Speaker::Interviewer, Health::Connecting);

    m_interviewerStream = m_deps.makeStream(QStringLiteral("Interviewer"), tokenProvider());
    m_heardLanguage = interviewLanguage().code;
    m_interviewerStream->setLanguage(m_heardLanguage);
    connectEvents(*m_interviewerStream, Speaker::Interviewer);
    m_interviewerStream->start();

    AudioSource &capture = *m_deps.systemCapture;
    capture.onAudio = [stream = std::weak_ptr(m_interviewerStream),
                       meter = std::weak_ptr(m_meter)](const QByteArray &chunk) {
        if (const auto s = stream.lock())
            s->send(chunk);
        if (const auto m = meter.lock())
            m->add(chunk.size() / PCMConverter::bytesPerSecond);
    };
    capture.onStop = [self = QPointer(this), run](std::optional<BackendError> error) {
        postToMain([self, run, error = std::move(error)] {
            if (!self || self->m_run != run || !self->m_isRunning)
                return;
            const QString reason = error ? error->errorDescription() : QStringLiteral("unknown reason");
            self->setHealth(Speaker::Interviewer, Health::Problem);
            self->setFailure(QStringLiteral("System audio stopped: ") + reason + QStringLiteral(". Press ") +
                                 toggleShortcut() + QStringLiteral(" twice to restart."),
                             NoticeAction::Restart);
        });
    };
    capture.onStatus = statusHandler(Speaker::Interviewer);
    capture.start().then(this, [this, run](const Result<void> &result) {
        if (!m_isRunning) {
            // The session ended while the capture was starting: don't leave it capturing.
            if (result.ok())
                m_deps.systemCapture->stop();
            return;
        }
        if (run != m_run || result.ok())
            return;
        setHealth(Speaker::Interviewer, Health::Problem);
        setFailure(QStringLiteral("Tovrin can't hear your computer's audio. Check that your sound server is running "
                                  "and allows recording its output, then restart Tovrin."),
                   NoticeAction::Restart);
    });

    if (m_deps.settings->useMic())
        startMic();

    m_usageTimer = std::make_unique<QTimer>();
    m_usageTimer->setInterval(m_deps.usageInterval);
    connect(m_usageTimer.get(), &QTimer::timeout, this, [this] { flushUsage(); });
    m_usageTimer->start();
}

void SessionController::startMic()
{
    setHealth(Speaker::Me, Health::Connecting);
    m_streamHealth[slot(Speaker::Me)] = Health::Connecting;

    m_meStream = m_deps.makeStream(QStringLiteral("You"), tokenProvider());
    m_meStream->setLanguage(interviewLanguage().code);
    connectEvents(*m_meStream, Speaker::Me);
    // Microphone audio is not metered.
    m_deps.micCapture->onAudio = [stream = std::weak_ptr(m_meStream)](const QByteArray &chunk) {
        if (const auto s = stream.lock())
            s->send(chunk);
    };
    // An unplugged microphone shows like one that failed to start: problem, no notice, and the
    // session goes on with the interviewer.
    m_deps.micCapture->onStatus = statusHandler(Speaker::Me);
    m_deps.micCapture->onStop = [self = QPointer(this), run = m_run](const std::optional<BackendError> &) {
        postToMain([self, run] {
            if (self && self->m_run == run && self->m_isRunning)
                self->setHealth(Speaker::Me, Health::Problem);
        });
    };

    m_deps.requestMicrophoneAccess([self = QPointer(this), run = m_run](bool granted) {
        postToMain([self, run, granted] {
            if (self)
                self->microphoneAccessAnswered(run, granted);
        });
    });
}

void SessionController::microphoneAccessAnswered(quint64 run, bool granted)
{
    if (!m_isRunning || run != m_run)
        return;
    if (!granted) {
        setHealth(Speaker::Me, Health::Problem);
        setNotice(QStringLiteral("Microphone access is off, so Tovrin only hears the interviewer."));
        return;
    }
    m_deps.micCapture->start().then(this, [this, run, stream = std::weak_ptr(m_meStream)](const Result<void> &result) {
        if (!m_isRunning) {
            if (result.ok())
                m_deps.micCapture->stop();
            return;
        }
        if (run != m_run)
            return;
        if (!result.ok()) {
            setHealth(Speaker::Me, Health::Problem);
            return;
        }
        if (const auto s = stream.lock())
            s->start();
    });
}

void SessionController::stop()
{
    if (!m_isRunning)
        return;
    qCInfo(lcSession) << "stopped listening, run" << m_run;
    setIsRunning(false);
    stopCapturesAndStreams();

    commit(Speaker::Interviewer, false);
    commit(Speaker::Me, false);
    setInterim(Speaker::Interviewer, {});
    setInterim(Speaker::Me, {});
    setHealth(Speaker::Interviewer, Health::Off);
    setHealth(Speaker::Me, Health::Off);
    flushUsage();
}

void SessionController::stopCapturesAndStreams()
{
    m_deps.systemCapture->stop();
    m_deps.micCapture->stop();
    if (m_interviewerStream)
        m_interviewerStream->stop();
    if (m_meStream)
        m_meStream->stop();
    m_interviewerStream.reset();
    m_meStream.reset();
    m_usageTimer.reset();
}

void SessionController::flushUsage()
{
    const double seconds = m_meter->take();
    // Less than a second is dropped, not carried over.
    if (seconds >= 1.0)
        m_lastUsageReport = m_deps.backend->reportUsage(seconds);
}

QString SessionController::speechSourceFor(const QUrl &serviceBase)
{
    if (serviceBase.isEmpty())
        return {};
    const QHostAddress address(serviceBase.host());
    const bool here = serviceBase.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
                      (!address.isNull() && address.isLoopback());
    return here ? QStringLiteral("Speech recognised on this computer (basic accuracy)")
                : QStringLiteral("Speech recognised by your Tovrin server (basic accuracy)");
}

DeepgramStream::TokenProvider SessionController::tokenProvider() const
{
    // The client's operations may be called from the stream's thread.
    // The grant also tells where speech is recognised; the note follows on this thread.
    return [backend = m_deps.backend, self = QPointer(const_cast<SessionController *>(this))] {
        return backend->speechToken().then([self](const Result<SpeechGrant> &grant) {
            if (grant.ok()) {
                postToMain([self, source = speechSourceFor(grant.value().serviceBase)] {
                    if (self && source != self->m_speechSource) {
                        self->m_speechSource = source;
                        Q_EMIT self->speechSourceChanged();
                    }
                });
            }
            return grant;
        });
    };
}

void SessionController::connectEvents(DeepgramStream &stream, Speaker speaker)
{
    stream.onEvent = [self = QPointer(this), run = m_run, speaker](const DeepgramStream::Event &event) {
        postToMain([self, run, speaker, event] {
            if (self && self->m_run == run)
                self->handle(event, speaker);
        });
    };
}

void SessionController::handle(const DeepgramStream::Event &event, Speaker speaker)
{
    if (!m_isRunning)
        return;
    QString &pending = speaker == Speaker::Interviewer ? m_pendingInterviewer : m_pendingMe;
    using Kind = DeepgramStream::Event::Kind;
    switch (event.kind) {
    case Kind::Interim:
        setInterim(speaker, join(pending, event.text));
        break;
    case Kind::Final:
        pending = join(pending, event.text);
        setInterim(speaker, pending);
        if (event.speechFinal)
            commit(speaker, true);
        break;
    case Kind::Failed:
        m_streamHealth[slot(speaker)] = Health::Problem;
        setHealth(speaker, Health::Problem);
        // A stream reconnects by itself; a rejected sign-in or what the server refused needs the user.
        if (!event.error)
            setNotice(event.text);
        else if (event.error->kind() == BackendError::Kind::SignedOut)
            setFailure(event.text, NoticeAction::SignIn);
        else
            setFailure(event.text, NoticeAction::Restart);
        break;
    case Kind::Connected:
        m_streamHealth[slot(speaker)] = Health::Ok;
        // A capture still reconnecting to the sound server or waiting for a device keeps its own
        // state: nothing is heard yet.
        if (!m_captureTrouble[slot(speaker)])
            setHealth(speaker, Health::Ok);
        if (m_notice && m_notice->startsWith(QLatin1String("Reconnecting")))
            setNotice(std::nullopt);
        break;
    case Kind::UtteranceEnd:
        commit(speaker, true);
        break;
    case Kind::LanguageUnavailable: {
        // The interviewer's words now arrive in English: the question test follows them.
        if (speaker == Speaker::Interviewer)
            m_heardLanguage = Language::english().code;
        const Language &wanted = Language::interview(event.text);
        setNotice(QStringLiteral("This computer's speech recogniser has no %1, so it listens in %2.")
                      .arg(wanted.isEnglish() ? event.text : wanted.englishName, Language::english().englishName));
        break;
    }
    }
}

void SessionController::commit(Speaker speaker, bool triggerAnswer)
{
    QString &pending = speaker == Speaker::Interviewer ? m_pendingInterviewer : m_pendingMe;
    const QString text = std::exchange(pending, QString());
    setInterim(speaker, {});
    if (text.isEmpty())
        return;

    const TranscriptLine line(speaker, text);
    m_lines.append(line);
    m_lineTimes.insert(line.id, m_deps.now());
    m_record.addLine(speaker, text, m_deps.now());
    pruneTranscript();
    Q_EMIT linesChanged();

    if (speaker == Speaker::Interviewer && triggerAnswer && m_deps.settings->autoAnswer()) {
        const QString question = currentQuestion();
        if (looksLikeQuestion(question, Language::interview(m_heardLanguage)))
            ask(question);
    }
}

const Language &SessionController::interviewLanguage() const
{
    return Language::interview(m_deps.settings->interviewLanguage());
}

QString SessionController::join(const QString &a, const QString &b)
{
    if (a.isEmpty())
        return b;
    if (b.isEmpty())
        return a;
    return a + QLatin1Char(' ') + b;
}

void SessionController::pruneTranscript()
{
    const QDateTime cutoff = m_deps.now().addMSecs(-qint64(transcriptWindow * 1000));
    m_lines.removeIf([&](const TranscriptLine &line) {
        const auto time = m_lineTimes.constFind(line.id);
        if (time == m_lineTimes.cend() || !(*time < cutoff))
            return false;
        m_lineTimes.erase(time);
        return true;
    });
}

QString SessionController::currentQuestion() const
{
    QStringList texts;
    for (auto line = m_lines.crbegin(); line != m_lines.crend() && texts.size() < 4; ++line) {
        if (line->speaker == Speaker::Me)
            break;
        texts.prepend(line->text);
    }
    return texts.join(QLatin1Char(' '));
}

namespace {

qsizetype wordCount(const QString &s)
{
    qsizetype words = 0;
    bool inWord = false;
    for (const QChar c : s) {
        if (c.isSpace()) {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++words;
        }
    }
    return words;
}

bool atBoundary(QTextBoundaryFinder::BoundaryType type, const QString &s, qsizetype position)
{
    if (position <= 0 || position >= s.size())
        return true;
    QTextBoundaryFinder finder(type, s);
    finder.setPosition(position);
    return finder.isAtBoundary();
}

} // namespace

bool SessionController::looksLikeQuestion(const QString &text)
{
    return looksLikeQuestion(text, Language::english());
}

bool SessionController::looksLikeQuestion(const QString &text, const Language &language)
{
    QString s = text.toLower();
    if (language.isEnglish()) {
        if (s.contains(QLatin1Char('?')))
            return true;
        const qsizetype words = wordCount(s);
        if (words >= 7)
            return true;
        if (words < 3)
            return false;
        // A plain prefix test: no word boundary, no trimming.
        for (const QString &starter : language.starters)
            if (s.startsWith(starter))
                return true;
        return false;
    }

    // Any question mark a recogniser writes: ASCII, the Spanish opening one, the full-width CJK
    // one and the Arabic one.
    static const QString marks = QStringLiteral(u"?\u00BF\uFF1F\u061F");
    if (std::any_of(s.cbegin(), s.cend(), [](QChar c) { return marks.contains(c); }))
        return true;
    if (wordCount(s) >= 7)
        return true;
    // Typographic apostrophes read as plain ones ("qu’est-ce").
    s.replace(QChar(0x2019), QLatin1Char('\''));
    // A starter counts only as a whole word ("has" is not "hasta"), which also keeps it from
    // ending inside a grapheme cluster; scripts without spaces break between their characters.
    for (const QString &starter : language.starters)
        if (s.startsWith(starter) && atBoundary(QTextBoundaryFinder::Word, s, starter.size()))
            return true;
    qsizetype end = s.size();
    while (end > 0 && (s.at(end - 1).isSpace() || s.at(end - 1).isPunct()))
        --end;
    const QString body = s.left(end);
    for (const QString &ender : language.enders)
        if (body.endsWith(ender) && atBoundary(QTextBoundaryFinder::Grapheme, body, body.size() - ender.size()))
            return true;
    return false;
}

void SessionController::ask(const QString &question)
{
    dropAnswerTask();
    const quint64 generation = m_answerGeneration;

    setQuestion(question);
    setAnswer({});
    setAnswerIncomplete(false);
    setIsAnswering(true);
    // A failed answer's notice stays until an answer succeeds; any other goes now.
    if (m_answerFailureNotice.isEmpty() || m_notice != m_answerFailureNotice)
        setNotice(std::nullopt);
    m_record.begin(question, m_deps.now());
    m_currentEntry = int(m_record.answers().size()) - 1;
    Q_EMIT historyChanged();

    const BackendClient::AnswerRequest request{
        question,
        m_lines,
        m_deps.settings->resume(),
        m_deps.settings->jobDescription(),
        m_deps.settings->extraInstructions(),
        Language::answerCode(m_deps.settings->answerLanguage(), m_deps.settings->interviewLanguage())};
    m_answerTask = m_deps.backend->answer(request);
    AnswerStream *stream = m_answerTask.get();
    // A signal already queued when the request was cancelled still arrives: the generation
    // tells it apart, so a cancelled request never touches state.
    connect(stream, &AnswerStream::piece, this, [this, generation](const QString &piece) {
        if (generation == m_answerGeneration)
            appendAnswer(piece);
    });
    connect(stream, &AnswerStream::finished, this, [this, generation] {
        if (generation != m_answerGeneration)
            return;
        m_record.end(false);
        if (!m_answerFailureNotice.isEmpty() && m_notice == m_answerFailureNotice)
            setNotice(std::nullopt);
        m_answerFailureNotice.clear();
        setIsAnswering(false);
        Q_EMIT historyChanged();
    });
    connect(stream, &AnswerStream::failed, this, [this, generation](const BackendError &error) {
        if (generation != m_answerGeneration)
            return;
        // Ended, cut off (the record marks that only when text came), before the notice: whoever
        // sees it may ask again at once.
        m_record.end(true);
        // Text that came before the failure stays, marked as cut off. A lost connection offers
        // the way to ask again; what the server said itself (a limit reached) is told as it is.
        setAnswerIncomplete(!m_answer.isEmpty());
        if (!m_answer.isEmpty() && error.kind() != BackendError::Kind::Server)
            m_answerFailureNotice = QStringLiteral("The answer was cut off. Press ") +
                                    Shortcuts::label(Shortcuts::Action::AnswerNow) +
                                    QStringLiteral(" to ask again.");
        else
            m_answerFailureNotice = error.errorDescription();
        setFailure(m_answerFailureNotice, error.kind() == BackendError::Kind::SignedOut ? NoticeAction::SignIn
                                          : error.kind() == BackendError::Kind::Server  ? NoticeAction::None
                                                                                        : NoticeAction::AskAgain);
        // Whoever saw the notice may have started a newer request meanwhile.
        if (generation == m_answerGeneration)
            setIsAnswering(false);
        Q_EMIT historyChanged();
    });
}

void SessionController::answerNow()
{
    QString q = currentQuestion();
    if (!m_interimInterviewer.isEmpty())
        q = join(q, m_interimInterviewer);
    if (q.isEmpty()) {
        for (auto line = m_lines.crbegin(); line != m_lines.crend(); ++line) {
            if (line->speaker == Speaker::Interviewer) {
                q = line->text;
                break;
            }
        }
    }
    if (q.isEmpty()) {
        setNotice(m_isRunning ? QStringLiteral("Waiting for the interviewer to say something.")
                              : QStringLiteral("Start listening first (") + toggleShortcut() + QStringLiteral(")."));
        return;
    }
    ask(q);
}

void SessionController::performNoticeAction()
{
    switch (m_noticeAction) {
    case NoticeAction::AskAgain:
        if (!m_question.isEmpty())
            ask(m_question);
        break;
    case NoticeAction::Restart:
        stop();
        start();
        break;
    case NoticeAction::None:
    case NoticeAction::SignIn:
        break;
    }
}

void SessionController::clear()
{
    dropAnswerTask();
    // The history keeps what was cleared; an answer stopped here is kept as far as it came.
    m_record.end(true);
    if (std::exchange(m_currentEntry, -1) != -1)
        Q_EMIT historyChanged();
    setIsAnswering(false);
    setQuestion({});
    setAnswer({});
    setAnswerIncomplete(false);
    m_answerFailureNotice.clear();
    setNotice(std::nullopt);
}

void SessionController::dropAnswerTask()
{
    ++m_answerGeneration;
    if (!m_answerTask)
        return;
    m_answerTask->disconnect(this);
    // Deferred: the stream may live on the client's thread, or be in the middle of a signal.
    m_answerTask.release()->deleteLater();
}

void SessionController::setAnswerIncomplete(bool value)
{
    if (std::exchange(m_answerIncomplete, value) != value)
        Q_EMIT answerIncompleteChanged();
}

void SessionController::setIsRunning(bool value)
{
    if (std::exchange(m_isRunning, value) != value)
        Q_EMIT isRunningChanged();
}

void SessionController::setInterim(Speaker speaker, const QString &value)
{
    QString &field = speaker == Speaker::Interviewer ? m_interimInterviewer : m_interimMe;
    if (field == value)
        return;
    field = value;
    if (speaker == Speaker::Interviewer)
        Q_EMIT interimInterviewerChanged();
    else
        Q_EMIT interimMeChanged();
}

void SessionController::setQuestion(const QString &value)
{
    if (m_question == value)
        return;
    m_question = value;
    Q_EMIT questionChanged();
}

void SessionController::setAnswer(const QString &value)
{
    if (m_answer == value)
        return;
    m_answer = value;
    Q_EMIT answerChanged();
}

// Appends in place: an answer grows piece by piece, so rebuilding it each time would be quadratic.
void SessionController::appendAnswer(const QString &piece)
{
    if (piece.isEmpty())
        return;
    m_answer += piece;
    m_record.append(piece);
    Q_EMIT answerChanged();
}

void SessionController::setIsAnswering(bool value)
{
    if (std::exchange(m_isAnswering, value) != value)
        Q_EMIT isAnsweringChanged();
}

void SessionController::setHealth(Speaker speaker, Health value)
{
    Health &field = speaker == Speaker::Interviewer ? m_systemAudio : m_mic;
    if (std::exchange(field, value) == value)
        return;
    qCDebug(lcSession) << speaker << "health" << value;
    if (speaker == Speaker::Interviewer)
        Q_EMIT systemAudioChanged();
    else
        Q_EMIT micChanged();
}

void SessionController::setNotice(std::optional<QString> value, NoticeKind kind, NoticeAction action)
{
    if (!value) {
        kind = NoticeKind::Information;
        action = NoticeAction::None;
    }
    if (m_notice == value && m_noticeKind == kind && m_noticeAction == action)
        return;
    m_notice = std::move(value);
    m_noticeKind = kind;
    m_noticeAction = action;
    Q_EMIT noticeChanged();
}
