#pragma once

#include "common/TranscriptLine.h"
#include "session/InterviewRecord.h"
#include "speech/DeepgramStream.h"

#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AnswerStream;
struct AudioSourceStatus;
class AppSettings;
class AudioSource;
class BackendClient;
struct Language;
class QTimer;

// The session engine: owns listening, the two streams and captures, the published session
// state, the rolling transcript, question detection, answers and usage metering. Lives on the
// main thread; every callback from a capture or network thread hops there before touching state.
class SessionController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(QList<TranscriptLine> lines READ lines NOTIFY linesChanged)
    Q_PROPERTY(QString interimInterviewer READ interimInterviewer NOTIFY interimInterviewerChanged)
    Q_PROPERTY(QString interimMe READ interimMe NOTIFY interimMeChanged)
    Q_PROPERTY(QString question READ question NOTIFY questionChanged)
    Q_PROPERTY(QString answer READ answer NOTIFY answerChanged)
    Q_PROPERTY(bool isAnswering READ isAnswering NOTIFY isAnsweringChanged)
    // The answer shown ended early by a failure: its text is kept, and it is marked incomplete.
    Q_PROPERTY(bool answerIncomplete READ answerIncomplete NOTIFY answerIncompleteChanged)
    Q_PROPERTY(Health systemAudio READ systemAudio NOTIFY systemAudioChanged)
    Q_PROPERTY(Health mic READ mic NOTIFY micChanged)
    // QML sees the text and whether there is one; "no notice" and an empty notice differ.
    Q_PROPERTY(QString notice READ noticeText NOTIFY noticeChanged)
    Q_PROPERTY(bool hasNotice READ hasNotice NOTIFY noticeChanged)
    // A failure is told apart from information, and may offer what puts it right.
    Q_PROPERTY(NoticeKind noticeKind READ noticeKind NOTIFY noticeChanged)
    Q_PROPERTY(NoticeAction noticeAction READ noticeAction NOTIFY noticeChanged)
    // Where speech is recognised when it is not the cloud provider ("Speech recognised on this
    // computer (basic accuracy)"); empty for the provider. From the last speech token.
    Q_PROPERTY(QString speechSource READ speechSource NOTIFY speechSourceChanged)
    // The entry of record().answers() that question and answer show; -1 when they show none
    // (before the first question, and after Clear).
    Q_PROPERTY(int currentEntry READ currentEntry NOTIFY historyChanged)

public:
    enum class Health { Off, Connecting, Ok, Problem };
    Q_ENUM(Health)
    // Information: what the user should know (a fallback, a wait that ends by itself). Failure:
    // something did not work.
    enum class NoticeKind { Information, Failure };
    Q_ENUM(NoticeKind)
    // AskAgain and Restart are done by performNoticeAction(); SignIn is the application's.
    enum class NoticeAction { None, AskAgain, Restart, SignIn };
    Q_ENUM(NoticeAction)

    using StreamFactory =
        std::function<std::shared_ptr<DeepgramStream>(const QString &label, DeepgramStream::TokenProvider)>;

    // Everything the engine reaches outside itself. Production and tests both come in here.
    struct Dependencies {
        BackendClient *backend = nullptr; // must outlive the controller
        AppSettings *settings = nullptr;  // must outlive the controller
        std::unique_ptr<AudioSource> systemCapture;
        std::unique_ptr<AudioSource> micCapture;
        // A new, unstarted stream; the shared_ptr's deleter must be safe on any thread.
        StreamFactory makeStream;
        // Wall-clock time of commits, for the transcript window.
        std::function<QDateTime()> now;
        // Answers exactly once, on any thread.
        std::function<void(std::function<void(bool granted)>)> requestMicrophoneAccess;
        std::chrono::milliseconds usageInterval{std::chrono::seconds(60)};
    };

    // The process's one engine. The application's composition root installs it once, with the
    // production dependencies, before anything reads it; never released. Main thread only.
    static SessionController &shared();
    static SessionController &installShared(Dependencies dependencies);
    // A stream on `serviceBase` whose deleter defers the deletion to the stream's own thread.
    static std::shared_ptr<DeepgramStream> makeStream(const QString &label, DeepgramStream::TokenProvider tokenProvider,
                                                      const QUrl &serviceBase);

    explicit SessionController(Dependencies dependencies, QObject *parent = nullptr);
    ~SessionController() override;

    bool isRunning() const { return m_isRunning; }
    const QList<TranscriptLine> &lines() const { return m_lines; }
    const QString &interimInterviewer() const { return m_interimInterviewer; }
    const QString &interimMe() const { return m_interimMe; }
    const QString &question() const { return m_question; }
    const QString &answer() const { return m_answer; }
    bool isAnswering() const { return m_isAnswering; }
    bool answerIncomplete() const { return m_answerIncomplete; }
    Health systemAudio() const { return m_systemAudio; }
    Health mic() const { return m_mic; }
    QString speechSource() const { return m_speechSource; }
    // speechSource's text for a grant's service base (empty: the provider). Pure.
    static QString speechSourceFor(const QUrl &serviceBase);
    const std::optional<QString> &notice() const { return m_notice; }
    QString noticeText() const { return m_notice.value_or(QString()); }
    bool hasNotice() const { return m_notice.has_value(); }
    // The questions and answers of this run of the application, and its transcript. The newest
    // entry's text grows with answerChanged while it streams; historyChanged tells every other
    // change (an entry begun, replaced, ended or dropped, the current one changed).
    const InterviewRecord &record() const { return m_record; }
    int currentEntry() const { return m_currentEntry; }
    NoticeKind noticeKind() const { return m_noticeKind; }
    NoticeAction noticeAction() const { return m_noticeAction; }

    Q_INVOKABLE void toggle();
    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();
    // Starts an answer for `question`, cancelling the one in flight. Works while not listening.
    Q_INVOKABLE void ask(const QString &question);
    // Answers the interviewer's latest words at once, without waiting for the utterance to end.
    Q_INVOKABLE void answerNow();
    // The notice's AskAgain (the question once more) or Restart (listening stopped and started).
    Q_INVOKABLE void performNoticeAction();
    // Cancels the answer in flight and empties question, answer and notice. The history keeps
    // the entry, as far as its answer came.
    Q_INVOKABLE void clear();
    // The last usage report sent (finished when none was): quitting waits for it.
    QFuture<void> lastUsageReport() const { return m_lastUsageReport; }

    // The question test for an English interview.
    static bool looksLikeQuestion(const QString &text);
    // The question test for an interview in `language`: English keeps its own rule; any other
    // language also counts "¿" and the full-width and Arabic question marks, has no lower word
    // limit, and matches its own starters (whole words) and question endings.
    static bool looksLikeQuestion(const QString &text, const Language &language);

    static constexpr double transcriptWindow = 600; // seconds

Q_SIGNALS:
    void isRunningChanged();
    void linesChanged();
    void interimInterviewerChanged();
    void interimMeChanged();
    void questionChanged();
    void answerChanged();
    void isAnsweringChanged();
    void answerIncompleteChanged();
    void systemAudioChanged();
    void micChanged();
    void noticeChanged();
    void speechSourceChanged();
    void historyChanged();

private:
    using Speaker = TranscriptLine::Speaker;
    class UsageMeter;

    void startMic();
    // A capture's status, on the main thread, for this run.
    std::function<void(AudioSourceStatus)> statusHandler(Speaker speaker);
    void captureStatusChanged(Speaker speaker, AudioSourceStatus status);
    void followDeviceSettings();
    void microphoneAccessAnswered(quint64 run, bool granted);
    void stopCapturesAndStreams();
    void flushUsage();
    void handle(const DeepgramStream::Event &event, Speaker speaker);
    void commit(Speaker speaker, bool triggerAnswer);
    static QString join(const QString &a, const QString &b);
    void pruneTranscript();
    QString currentQuestion() const;
    const Language &interviewLanguage() const;

    DeepgramStream::TokenProvider tokenProvider() const;
    // Wires a stream's events to handle() on the main thread, for this run only.
    void connectEvents(DeepgramStream &stream, Speaker speaker);
    void dropAnswerTask();

    void setIsRunning(bool value);
    void setInterim(Speaker speaker, const QString &value);
    void setQuestion(const QString &value);
    void setAnswer(const QString &value);
    // The streaming answer and the newest history entry grow together.
    void appendAnswer(const QString &piece);
    void setIsAnswering(bool value);
    void setAnswerIncomplete(bool value);
    void setHealth(Speaker speaker, Health value);
    void setNotice(std::optional<QString> value, NoticeKind kind = NoticeKind::Information,
                   NoticeAction action = NoticeAction::None);
    void setFailure(const QString &text, NoticeAction action = NoticeAction::None)
    {
        setNotice(text, NoticeKind::Failure, action);
    }

    Dependencies m_deps;

    bool m_isRunning = false;
    QList<TranscriptLine> m_lines;
    QString m_interimInterviewer;
    QString m_interimMe;
    QString m_question;
    QString m_answer;
    bool m_isAnswering = false;
    bool m_answerIncomplete = false;
    // The notice a failed answer left; the next answer that succeeds clears it.
    QString m_answerFailureNotice;
    Health m_systemAudio = Health::Off;
    Health m_mic = Health::Off;
    QString m_speechSource;
    std::optional<QString> m_notice;
    InterviewRecord m_record;
    int m_currentEntry = -1;
    NoticeKind m_noticeKind = NoticeKind::Information;
    NoticeAction m_noticeAction = NoticeAction::None;
    // The captures' own trouble, per speaker (interviewer, me): a capture that recovers clears
    // the health and notice it set, and nothing else.
    bool m_captureTrouble[2] = {false, false};
    // What each source's speech stream alone would show; the capture's own trouble goes first.
    Health m_streamHealth[2] = {Health::Connecting, Health::Connecting};
    // Index into the per-speaker arrays above.
    static int slot(Speaker speaker) { return speaker == Speaker::Interviewer ? 0 : 1; }
    QString m_captureNotice;

    std::shared_ptr<DeepgramStream> m_interviewerStream;
    std::shared_ptr<DeepgramStream> m_meStream;
    std::unique_ptr<AnswerStream> m_answerTask;
    std::unique_ptr<QTimer> m_usageTimer;
    QString m_pendingInterviewer;
    QString m_pendingMe;
    // Holds secondsLock and audioSeconds; capture threads reach it weakly, never the controller.
    std::shared_ptr<UsageMeter> m_meter;
    QFuture<void> m_lastUsageReport = QtFuture::makeReadyFuture();
    QHash<QUuid, QDateTime> m_lineTimes;
    // The code of the language the interviewer is heard in this run: the setting's, or English
    // once the recogniser turned it down. Its question test runs on the interviewer's lines.
    QString m_heardLanguage;

    // Numbers each listening run and each answer request: work that belongs to an earlier one
    // (a late permission answer, an event already queued, a cancelled answer's signal) is dropped.
    quint64 m_run = 0;
    quint64 m_answerGeneration = 0;
};
