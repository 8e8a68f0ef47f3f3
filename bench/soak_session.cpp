// Soak: a listening session in real time, for an hour by default (`soak_session [MINUTES]`),
// capturing system audio from a private sound server (PulseAudio, or PipeWire with
// TOVRIN_TEST_SOUND_SERVER=pipewire) and sending it to the loopback speech service and product
// server. Run inside scripts/test-env.sh.
//
// Faults, all at once:
//   - the default output switches between two sinks every 5 minutes (SWITCH_MINUTES);
//   - the sound server is killed every 10 minutes (twice that) and started again after a downtime that varies
//     from run to run (0.2 to 9 s), so the reconnects go through every back-off step;
//   - the speech service drops the connection every 30 s, in the middle of a tone, and refuses
//     10 % of handshakes at random.
// A 3 s tone plays into the default sink every 15 s (not while the server is being restarted),
// in one of six frequencies in turn; the speech service's side measures how much of each tone
// arrived. The service sends a committed line every 3 s and a question every 20 s, whose answer
// the product server streams.
//
// At the end it reports:
//   - tones played and how much of each arrived (goal: at least 90 % of every tone);
//   - committed lines against lines sent; a line that was not committed counts as lost inside a
//     dropped connection's unacknowledged window when its connection was dropped within 250 ms
//     of sending it (the client cannot have acknowledged it), otherwise as lost;
//   - the speech stream's back-off delays as observed on the wire (1, 2, 4, 8, 16 s; 1 again
//     after an open), and the sound server's reconnect delays as the connection saw them
//     (0.5, 1, 2, 4 s, then every 5 s; from the start again once connected);
//   - for each restart, how long after the server was back the capture flowed again;
//   - RSS, open file descriptors and threads just after the first switch and at the end.
// Exits non-zero when a goal is missed (a tone short, a line lost outside a window, a back-off
// step off, RSS up by more than 3 MB, a descriptor or thread more than after the first switch).
#include "audio/SoundServer.h"
#include "audio/PulseThreadLoop.h"
#include "audio/SystemAudioCapture.h"
#include "backend/BackendClient.h"
#include "session/AppSettings.h"
#include "session/SessionController.h"
#include "support/AudioSignal.h"
#include "support/FakeAudioSource.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackSpeechService.h"
#include "support/PulseTestDaemon.h"
#include "support/PulseTonePlayer.h"
#include "support/TestUtil.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr int slotMs = 15000;          // one tone per slot
constexpr int toneAtMs = 9000;         // into the slot
constexpr double toneSeconds = 3.0;
constexpr int lineEveryMs = 3000;
constexpr int questionEveryMs = 20000;
constexpr int dropEveryMs = 30000;
constexpr int firstDropMs = 10000;     // mid-tone
// The sound server's faults follow the switch interval (`soak_session MINUTES SWITCH_MINUTES`
// shortens it for a quick look): a restart every two switches, half-way between two of them, and
// the first sample just after the first switch.
qint64 switchEveryMs = 5 * 60000;
qint64 restartEveryMs() { return 2 * switchEveryMs; }
qint64 firstRestartMs() { return switchEveryMs * 3 / 2 / slotMs * slotMs; }
qint64 sampleAtMs() { return switchEveryMs + 5000; }
constexpr double refuseShare = 0.10;
constexpr qint64 windowMs = 250;
constexpr double toneFrequencies[] = {440, 620, 880, 1040, 1320, 1560};
constexpr int downtimesMs[] = {200, 1000, 2500, 5000, 9000, 3000};
const QString sinks[] = {QStringLiteral("speakers"), QStringLiteral("headset")};

qint64 rssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

qsizetype entries(const char *path)
{
    return QDir(QString::fromLatin1(path)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
}

struct Sample {
    qint64 rss = 0;
    qsizetype fds = 0, threads = 0;
    QStringList fdTargets; // what each descriptor is, to tell which ones were added
};

// "socket:[inode]" as the kernel's tables name it: a TCP connection by its ports, a Unix socket by
// its path; other descriptors as they are.
QString describeDescriptor(const QString &target)
{
    static const QRegularExpression socketInode(QStringLiteral("^socket:\\[(\\d+)\\]$"));
    const QRegularExpressionMatch m = socketInode.match(target);
    if (!m.hasMatch())
        return target;
    const QString inode = m.captured(1);
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : f.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 9 && fields[9] == inode.toLatin1()) {
                const auto port = [](const QByteArray &address) {
                    return QString::number(address.mid(address.indexOf(':') + 1).toInt(nullptr, 16));
                };
                return QStringLiteral("tcp %1->%2").arg(port(fields[1]), port(fields[2]));
            }
        }
    }
    QFile unix(QStringLiteral("/proc/net/unix"));
    if (unix.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : unix.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 6 && fields[6] == inode.toLatin1())
                return QStringLiteral("unix %1").arg(QString::fromLatin1(fields.value(7)));
        }
    }
    return target;
}

Sample sample()
{
    Sample s{rssKb(), entries("/proc/self/fd"), entries("/proc/self/task"), {}};
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System))
        s.fdTargets << describeDescriptor(QFile::symLinkTarget(fds.filePath(fd)).section(QLatin1Char('/'), -1));
    s.fdTargets.sort();
    return s;
}

struct SentLine {
    QString text;
    qint64 atMs;
    int connection; // accepted connection it went out on
};

// One clock for every thread: milliseconds since the soak started.
std::chrono::steady_clock::time_point soakStart;
qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - soakStart).count();
}

// The sound server's side of the soak, on a thread of its own so that starting daemons and
// running pactl never hold up the session's event loop. Its own schedule, checked every 50 ms.
class SoundFaults : public QObject {
public:
    struct Restart {
        qint64 killedAtMs = 0, backAtMs = 0, devicesAtMs = 0;
        int downtimeMs = 0;
    };

    explicit SoundFaults(qint64 durationMs) : m_durationMs(durationMs) {}

    // Callbacks, called on this object's thread.
    std::function<void(double frequency, qint64 atMs)> onTone;

    bool setUp()
    {
        m_daemon = std::make_unique<PulseTestDaemon>();
        if (!m_daemon->start() || !addDevices())
            return false;
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, &SoundFaults::tick);
        m_timer->start(50);
        return true;
    }

    void tearDown()
    {
        delete m_timer;
        m_timer = nullptr;
        m_tone.reset();
        m_daemon.reset();
    }

    // Ends the schedule (no more tones or faults).
    void finish() { m_finished = true; }

    std::vector<Restart> restarts() const
    {
        const std::lock_guard guard(m_lock);
        return m_restarts;
    }
    int switches() const { return m_switches; }
    int tonesNotStarted() const { return m_tonesNotStarted; }
    QString failures() const
    {
        const std::lock_guard guard(m_lock);
        return m_failures.join(QStringLiteral("; "));
    }

private:
    bool addDevices()
    {
        for (const QString &sink : sinks)
            if (m_daemon->loadModule(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=") + sink}) < 0)
                return fail(QStringLiteral("can't add sink %1").arg(sink));
        if (!m_daemon->setDefaultSink(sinks[m_default]))
            return fail(QStringLiteral("can't make %1 the default").arg(sinks[m_default]));
        return true;
    }

    bool fail(const QString &what)
    {
        const std::lock_guard guard(m_lock);
        m_failures << QStringLiteral("%1 s: %2").arg(double(nowMs()) / 1000, 0, 'f', 1).arg(what);
        return false;
    }

    void tick()
    {
        const qint64 t = nowMs();
        if (m_tone && t >= m_toneEndsMs)
            m_tone.reset();
        if (m_finished || t >= m_durationMs)
            return;
        if (t >= m_nextSwitchMs) {
            m_nextSwitchMs += switchEveryMs;
            m_default = 1 - m_default;
            if (m_daemon->setDefaultSink(sinks[m_default]))
                ++m_switches;
            else
                fail(QStringLiteral("switch to %1 not taken").arg(sinks[m_default]));
        }
        if (t >= m_nextRestartMs) {
            m_nextRestartMs += restartEveryMs();
            restart();
        }
        const qint64 slot = t / slotMs;
        if (slot > m_lastToneSlot && t - slot * slotMs >= toneAtMs) {
            m_lastToneSlot = slot;
            // No tone in the slot of a restart: the server may still be on its way back.
            if (slot != m_restartSlot)
                playTone();
        }
    }

    void restart()
    {
        Restart r;
        r.downtimeMs = downtimesMs[m_restarts.size() % std::size(downtimesMs)];
        m_tone.reset();
        r.killedAtMs = nowMs();
        m_restartSlot = r.killedAtMs / slotMs;
        m_daemon->kill();
        QThread::msleep(r.downtimeMs);
        if (!m_daemon->start()) {
            fail(QStringLiteral("the sound server did not start again"));
            return;
        }
        r.backAtMs = nowMs();
        addDevices();
        r.devicesAtMs = nowMs();
        const std::lock_guard guard(m_lock);
        m_restarts.push_back(r);
    }

    void playTone()
    {
        const double frequency = toneFrequencies[m_tones++ % std::size(toneFrequencies)];
        m_tone = std::make_unique<PulseTonePlayer>(sinks[m_default], frequency, toneSeconds);
        if (!m_tone->isPlaying()) {
            ++m_tonesNotStarted;
            fail(QStringLiteral("tone %1 Hz did not start").arg(frequency));
            m_tone.reset();
            return;
        }
        m_toneEndsMs = nowMs() + 5000; // pacat drains and ends by itself before
        onTone(frequency, nowMs());
    }

    const qint64 m_durationMs;
    std::unique_ptr<PulseTestDaemon> m_daemon;
    std::unique_ptr<PulseTonePlayer> m_tone;
    QTimer *m_timer = nullptr;
    qint64 m_toneEndsMs = 0;
    qint64 m_nextSwitchMs = switchEveryMs;
    qint64 m_nextRestartMs = firstRestartMs();
    qint64 m_lastToneSlot = -1, m_restartSlot = -1;
    int m_default = 0;
    int m_tones = 0;
    std::atomic<int> m_switches{0}, m_tonesNotStarted{0};
    std::atomic<bool> m_finished{false};
    mutable std::mutex m_lock;
    std::vector<Restart> m_restarts;
    QStringList m_failures;
};

// The sound server connection's own view: each loss, attempt and success, as it published them.
struct ServerEvents {
    enum class Kind { Lost, Attempt, Connected };
    struct Event {
        qint64 atMs;
        Kind kind;
    };
    std::mutex lock;
    std::vector<Event> events;
    SoundServerState previous; // loop thread only

    void seen(const SoundServerState &s)
    {
        std::optional<Kind> kind;
        if (s.connected && !previous.connected)
            kind = Kind::Connected;
        else if (!s.connected && s.connecting && !previous.connecting)
            kind = Kind::Attempt;
        else if (s.answered && !s.connected && !s.connecting)
            kind = Kind::Lost; // only a loss publishes this, also one that repeats the last

        previous = s;
        if (kind) {
            const std::lock_guard guard(lock);
            events.push_back({nowMs(), *kind});
        }
    }
};

// Measures how much of each tone arrives at the speech service, 100 ms at a time.
class ToneMeter {
public:
    struct Tone {
        double frequency;
        qint64 playedAtMs;
        double arrivedSamples = 0;
    };

    void played(double frequency, qint64 atMs) { m_tones.push_back({frequency, atMs}); }

    void received(const QByteArray &pcm)
    {
        const std::vector<qint16> s = AudioSignal::samples(pcm);
        m_pending.insert(m_pending.end(), s.begin(), s.end());
        size_t at = 0;
        for (; at + window <= m_pending.size(); at += window) {
            if (AudioSignal::rms(m_pending, at, window) < 0.02)
                continue;
            for (double f : toneFrequencies) {
                const double share = AudioSignal::toneShare(m_pending, f, 16000.0, at, window);
                if (share < 0.3)
                    continue;
                if (Tone *tone = latest(f))
                    tone->arrivedSamples += share * window;
                else
                    m_stray += share * window;
            }
        }
        m_pending.erase(m_pending.begin(), m_pending.begin() + qsizetype(at));
    }

    const std::vector<Tone> &tones() const { return m_tones; }
    double straySeconds() const { return m_stray / 16000.0; }

private:
    static constexpr size_t window = 1600;

    Tone *latest(double frequency)
    {
        for (auto it = m_tones.rbegin(); it != m_tones.rend(); ++it)
            if (it->frequency == frequency)
                return &*it;
        return nullptr;
    }

    std::vector<Tone> m_tones;
    std::vector<qint16> m_pending;
    double m_stray = 0;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const double minutes = argc > 1 ? QString::fromLocal8Bit(argv[1]).toDouble() : 60.0;
    const double switchMinutes = argc > 2 ? QString::fromLocal8Bit(argv[2]).toDouble() : 5.0;
    switchEveryMs = qint64(switchMinutes * 60000) / slotMs * slotMs;
    if (!(minutes > 0) || switchEveryMs < 2 * slotMs) {
        std::fprintf(stderr, "usage: soak_session [MINUTES [SWITCH_MINUTES]]\n");
        return 2;
    }
    const qint64 durationMs = qint64(minutes * 60000);
    TestUtil::isolateSettings();
    qputenv("TOVRIN_TOKEN", "soak-token");
    soakStart = std::chrono::steady_clock::now();

    // The sound server first: the connection below reads PULSE_SERVER when it is made.
    QThread faultThread;
    faultThread.setObjectName(QStringLiteral("soak-faults"));
    SoundFaults faults(durationMs);
    faults.moveToThread(&faultThread);
    faultThread.start();
    // Each tone is recorded on the main thread, where its audio is measured.
    ToneMeter meter;
    faults.onTone = [&](double frequency, qint64 atMs) {
        QMetaObject::invokeMethod(&app, [&meter, frequency, atMs] { meter.played(frequency, atMs); }, Qt::QueuedConnection);
    };
    bool ready = false;
    QMetaObject::invokeMethod(&faults, [&] { ready = faults.setUp(); }, Qt::BlockingQueuedConnection);
    if (!ready) {
        std::fprintf(stderr, "can't set up the sound server: %s\n", qPrintable(faults.failures()));
        QMetaObject::invokeMethod(&faults, [&] { faults.tearDown(); }, Qt::BlockingQueuedConnection);
        faultThread.quit();
        faultThread.wait();
        return 1;
    }
    const bool pipeWire = PulseTestDaemon::isPipeWire();

    LoopbackHttpServer http;
    LoopbackSpeechService speech;
    qputenv("TOVRIN_SERVER", http.url().toEncoded());
    http.routeJson("GET", "/stt-token", 200, R"({"token":"speech-token"})");
    http.routeJson("POST", "/usage", 200, "{}");
    LoopbackHttpServer::Script answer = LoopbackHttpServer::Script().head(200, {{"content-type", "text/event-stream"}});
    for (int i = 0; i < 20; ++i)
        answer.data(R"({"type":"text","text":"word )" + QByteArray::number(i) + R"( "})").delay(10);
    http.route("POST", "/answer", answer);

    BackendClient backend;
    AppSettings settings;
    settings.setUseMic(false);
    settings.setAutoAnswer(true);

    auto server = std::make_shared<SoundServer>();
    ServerEvents serverEvents;
    server->loop().lock();
    const int listener = server->addListener([&](const SoundServerState &s) { serverEvents.seen(s); });
    server->loop().unlock();

    // The speech service's clock is its own: milliseconds since it started, which is about now.
    QElapsedTimer serviceClock;
    serviceClock.start();

    SessionController::Dependencies deps;
    deps.backend = &backend;
    deps.settings = &settings;
    deps.systemCapture = std::make_unique<SystemAudioCapture>(server);
    deps.micCapture = std::make_unique<FakeAudioSource>();
    deps.makeStream = [&speech](const QString &label, DeepgramStream::TokenProvider tokenProvider) {
        return SessionController::makeStream(label, std::move(tokenProvider), speech.url());
    };
    deps.now = [] { return QDateTime::currentDateTimeUtc(); };
    deps.requestMicrophoneAccess = [](std::function<void(bool)> answer) { answer(false); };
    SessionController controller(std::move(deps));

    speech.onFrame = [&](const LoopbackSpeechService::Frame &frame) {
        if (frame.kind == LoopbackSpeechService::Frame::Kind::Binary)
            meter.received(frame.data);
    };

    // The capture's health as the session shows it: when it went to reconnecting and came back.
    struct HealthChange {
        qint64 atMs;
        SessionController::Health health;
    };
    std::vector<HealthChange> healthChanges;
    QObject::connect(&controller, &SessionController::systemAudioChanged, &app,
                     [&] { healthChanges.push_back({nowMs(), controller.systemAudio()}); });

    // Handshakes: each one is refused with a chance of 10 %, decided before it arrives.
    QRandomGenerator random(20261218);
    auto roll = [&] {
        speech.setHandshakeMode(random.generateDouble() < refuseShare ? LoopbackSpeechService::HandshakeMode::Refuse
                                                                      : LoopbackSpeechService::HandshakeMode::Accept);
    };
    roll();

    // The speech stream's back-off as observed: failure time → the next request's arrival.
    qint64 failedAtMs = -1;
    bool failureAfterOpen = false;
    struct Delay {
        double seconds;
        bool afterOpen;
    };
    QList<Delay> delays;
    int refusals = 0, drops = 0, opens = 0;
    QObject::connect(&speech, &LoopbackSpeechService::requestReceived, &app, [&] {
        const LoopbackSpeechService::Request &request = speech.requests().last();
        if (failedAtMs >= 0)
            delays.append({double(request.atMs - failedAtMs) / 1000, failureAfterOpen});
        if (request.status != 0 && request.status != 101) {
            ++refusals;
            failedAtMs = request.atMs;
            failureAfterOpen = false;
        } else {
            failedAtMs = -1;
        }
        roll();
    });
    // Speech outages, from a drop to the next open: audio captured during one is kept for 10 s
    // at most, so an outage longer than that (a run of refused handshakes) loses its oldest part.
    struct Outage {
        qint64 fromMs, toMs;
    };
    std::vector<Outage> outages;
    QObject::connect(&speech, &LoopbackSpeechService::clientConnected, &app, [&] {
        ++opens;
        if (!outages.empty() && outages.back().toMs < 0)
            outages.back().toMs = nowMs();
    });

    // What the service sent, and when each connection was dropped.
    QList<SentLine> sent;
    std::map<int, qint64> droppedAtMs;
    int lineNumber = 0, questions = 0;
    qsizetype answerRequests = 0;
    auto sendLine = [&](const QString &text) {
        if (speech.openConnections() == 0)
            return false;
        if (!speech.sendText(LoopbackSpeechService::results(text, true, true)))
            return false;
        sent.append({text, serviceClock.elapsed(), speech.acceptedConnections()});
        return true;
    };

    QSet<QUuid> seen;
    QSet<QString> committed;
    QObject::connect(&controller, &SessionController::linesChanged, &app, [&] {
        for (const TranscriptLine &line : controller.lines()) {
            if (!seen.contains(line.id)) {
                seen.insert(line.id);
                committed.insert(line.text);
            }
        }
    });
    int answersDone = 0;
    QObject::connect(&controller, &SessionController::isAnsweringChanged, &app, [&] {
        if (!controller.isAnswering() && !controller.answer().isEmpty())
            ++answersDone;
    });

    QTimer lines, ask, drop;
    QObject::connect(&lines, &QTimer::timeout, &app,
                     [&] { sendLine(QStringLiteral("Line %1: we shipped the release on time.").arg(++lineNumber)); });
    QObject::connect(&ask, &QTimer::timeout, &app, [&] {
        if (sendLine(QStringLiteral("Question %1: why did you choose this design?").arg(questions + 1)))
            ++questions;
    });
    QObject::connect(&drop, &QTimer::timeout, &app, [&] {
        drop.start(dropEveryMs);
        if (speech.openConnections() == 0)
            return;
        droppedAtMs[speech.acceptedConnections()] = serviceClock.elapsed();
        ++drops;
        outages.push_back({nowMs(), -1});
        speech.dropConnection();
        // The peers' own records would grow for ever; the client's memory is what is measured.
        speech.forgetFrames();
        answerRequests += http.requests(QByteArrayLiteral("/answer")).size();
        http.forgetRequests();
        failedAtMs = serviceClock.elapsed();
        failureAfterOpen = true;
    });

    controller.start();
    lines.start(lineEveryMs);
    ask.start(questionEveryMs);
    drop.start(firstDropMs);

    Sample start;
    QTimer::singleShot(int(std::min<qint64>(sampleAtMs(), durationMs / 2)), &app, [&] { start = sample(); });
    int status = 0;
    QTimer::singleShot(int(durationMs), &app, [&] {
        lines.stop();
        ask.stop();
        drop.stop();
        faults.finish();
        // Let the last tone, line and answer arrive; sample while the session still runs, as at
        // the start.
        QTimer::singleShot(8000, &app, [&] {
            const Sample end = sample();
            controller.stop();
            QTimer::singleShot(500, &app, [&, end] {
                server->loop().lock();
                server->removeListener(listener);
                server->loop().unlock();

                std::printf("soak %.1f min on %s\n", double(nowMs() - 8500) / 60000, pipeWire ? "PipeWire" : "PulseAudio");

                // Tones. Of a tone, what was captured while the speech connection was down and
                // more than 10 s before it came back could not be kept: a tone short by no more
                // than that counts apart.
                constexpr qint64 keptMs = 10000;
                auto beyondKept = [&](qint64 fromMs, qint64 toMs) {
                    qint64 lost = 0;
                    for (const Outage &o : outages) {
                        const qint64 end = (o.toMs < 0 ? nowMs() : o.toMs) - keptMs;
                        lost += std::max<qint64>(0, std::min(toMs, end) - std::max(fromMs, o.fromMs));
                    }
                    return lost;
                };
                int shortTones = 0, shortBeyondKept = 0;
                double least = 1, total = 0;
                for (const ToneMeter::Tone &tone : meter.tones()) {
                    const double share = tone.arrivedSamples / (toneSeconds * 16000);
                    least = std::min(least, share);
                    total += share;
                    if (share < 0.9) {
                        const qint64 unkept = beyondKept(tone.playedAtMs, tone.playedAtMs + qint64(toneSeconds * 1000));
                        const bool excused = share + double(unkept) / (toneSeconds * 1000) >= 0.9;
                        ++(excused ? shortBeyondKept : shortTones);
                        std::printf("  tone at %.1f s (%.0f Hz): %.1f %% arrived; %.1f s of it captured while the "
                                    "speech connection was down for more than 10 s after\n",
                                    double(tone.playedAtMs) / 1000, tone.frequency, share * 100, double(unkept) / 1000);
                    }
                }
                qint64 longestOutage = 0;
                for (const Outage &o : outages)
                    longestOutage = std::max(longestOutage, (o.toMs < 0 ? nowMs() : o.toMs) - o.fromMs);
                const auto tones = qsizetype(meter.tones().size());
                std::printf("tones: %lld played (%d did not start), %d with less than 90 %% arrived and %d more short by "
                            "what an outage over 10 s could not keep; least %.1f %%, mean %.1f %%; %.2f s of tone heard "
                            "outside any tone; longest speech outage %.1f s\n",
                            qlonglong(tones), faults.tonesNotStarted(), shortTones, shortBeyondKept, least * 100,
                            tones ? total / double(tones) * 100 : 0.0, meter.straySeconds(),
                            double(longestOutage) / 1000);

                // Lines.
                int lostInWindow = 0, lost = 0;
                for (const SentLine &line : sent) {
                    if (committed.contains(line.text))
                        continue;
                    const auto dropped = droppedAtMs.find(line.connection);
                    if (dropped != droppedAtMs.end() && dropped->second - line.atMs <= windowMs)
                        ++lostInWindow;
                    else
                        ++lost;
                }
                std::printf("lines: %lld sent, %lld committed, %d lost inside a dropped connection's window, %d lost "
                            "otherwise\n",
                            qlonglong(sent.size()), qlonglong(sent.size() - lostInWindow - lost), lostInWindow, lost);
                std::printf("speech connections: %d opened, %d dropped by the service, %d handshakes refused\n", opens,
                            drops, refusals);

                // The speech stream's back-off: after a failure that followed an open the wait is
                // 1 s; each further failure in a row doubles it, up to 16.
                QMap<int, int> histogram;
                int wrongSteps = 0;
                double expected = 1;
                for (const Delay &delay : delays) {
                    if (delay.afterOpen)
                        expected = 1;
                    ++histogram[int(std::lround(delay.seconds))];
                    // Allow the token round trip and the handshake on top of the wait.
                    if (delay.seconds < expected - 0.05 || delay.seconds > expected + 0.3)
                        ++wrongSteps;
                    expected = std::min(expected * 2, 16.0);
                }
                QStringList steps;
                for (auto it = histogram.begin(); it != histogram.end(); ++it)
                    steps << QStringLiteral("%1 s x%2").arg(it.key()).arg(it.value());
                std::printf("speech back-off observed: %s; %d out of step\n", qPrintable(steps.join(QStringLiteral(", "))),
                            wrongSteps);

                // The sound server's back-off: from each loss to the next attempt.
                std::vector<ServerEvents::Event> events;
                {
                    const std::lock_guard guard(serverEvents.lock);
                    events = serverEvents.events;
                }
                int failuresInRow = 0, soundWrong = 0;
                qint64 lostAt = -1, worstLate = 0;
                std::map<qint64, int> soundSteps;
                // An attempt that fails at once is told only as another loss.
                auto attempt = [&](qint64 atMs) {
                    const qint64 want = SoundServer::retryDelay(failuresInRow++).count();
                    const qint64 got = atMs - lostAt;
                    ++soundSteps[want];
                    worstLate = std::max(worstLate, got - want);
                    if (got < want - 5 || got > want + 150) {
                        ++soundWrong;
                        std::printf("  sound server attempt after %lld ms, due after %lld ms\n", qlonglong(got),
                                    qlonglong(want));
                    }
                    lostAt = -1;
                };
                for (const ServerEvents::Event &e : events) {
                    switch (e.kind) {
                    case ServerEvents::Kind::Lost:
                        if (lostAt >= 0)
                            attempt(e.atMs);
                        lostAt = e.atMs;
                        break;
                    case ServerEvents::Kind::Attempt:
                        if (lostAt >= 0)
                            attempt(e.atMs);
                        break;
                    case ServerEvents::Kind::Connected:
                        failuresInRow = 0;
                        lostAt = -1;
                        break;
                    }
                }
                QStringList soundStepText;
                for (const auto &[ms, count] : soundSteps)
                    soundStepText << QStringLiteral("%1 s x%2").arg(double(ms) / 1000).arg(count);
                std::printf("sound server back-off observed: %s; %d out of step, latest %lld ms after due\n",
                            qPrintable(soundStepText.join(QStringLiteral(", "))), soundWrong, qlonglong(worstLate));

                // Restarts: from the server answering again to the capture flowing again.
                int notBack = 0;
                for (const SoundFaults::Restart &r : faults.restarts()) {
                    qint64 connectingAt = -1, flowingAt = -1;
                    for (const HealthChange &c : healthChanges) {
                        if (c.atMs < r.killedAtMs)
                            continue;
                        if (connectingAt < 0 && c.health == SessionController::Health::Connecting)
                            connectingAt = c.atMs;
                        if (connectingAt >= 0 && c.health == SessionController::Health::Ok) {
                            flowingAt = c.atMs;
                            break;
                        }
                    }
                    qint64 connectedAt = -1;
                    for (const ServerEvents::Event &e : events) {
                        if (e.kind == ServerEvents::Kind::Connected && e.atMs >= r.killedAtMs) {
                            connectedAt = e.atMs;
                            break;
                        }
                    }
                    if (flowingAt < 0)
                        ++notBack;
                    // Times from the kill: the session told reconnecting, the server answered again
                    // and had its devices, the connection was made again, the capture flowed again
                    // (its first audio: a null sink's monitor may take up to 2 s to deliver any).
                    std::printf("restart at %.0f s, down %d ms: reconnecting shown %lld ms; server back %lld ms, "
                                "devices %lld ms, connected %lld ms, audio flowing %lld ms\n",
                                double(r.killedAtMs) / 1000, r.downtimeMs, qlonglong(connectingAt - r.killedAtMs),
                                qlonglong(r.backAtMs - r.killedAtMs), qlonglong(r.devicesAtMs - r.killedAtMs),
                                qlonglong(connectedAt < 0 ? -1 : connectedAt - r.killedAtMs),
                                qlonglong(flowingAt < 0 ? -1 : flowingAt - r.killedAtMs));
                }
                std::printf("default output switched %d times, sound server restarted %lld times\n", faults.switches(),
                            qlonglong(faults.restarts().size()));
                const QString faultFailures = faults.failures();
                if (!faultFailures.isEmpty())
                    std::printf("fault driver problems: %s\n", qPrintable(faultFailures));

                std::printf("answers: %d questions, %lld requests, %d completed\n", questions,
                            qlonglong(answerRequests + http.requests("/answer").size()), answersDone);
                std::printf("RSS: %lld kB after the first switch, %lld kB at the end (%+lld kB)\n", start.rss, end.rss,
                            end.rss - start.rss);
                std::printf("file descriptors: %lld -> %lld; threads: %lld -> %lld\n", qlonglong(start.fds),
                            qlonglong(end.fds), qlonglong(start.threads), qlonglong(end.threads));
                if (end.fds != start.fds) {
                    QStringList added = end.fdTargets, gone = start.fdTargets;
                    for (const QString &t : start.fdTargets)
                        added.removeOne(t);
                    for (const QString &t : end.fdTargets)
                        gone.removeOne(t);
                    std::printf("  descriptors added: %s; gone: %s\n", qPrintable(added.join(QStringLiteral(", "))),
                                qPrintable(gone.join(QStringLiteral(", "))));
                }
                std::fflush(stdout);
                if (shortTones > 0 || faults.tonesNotStarted() > 0 || lost > 0 || wrongSteps > 0 || soundWrong > 0 ||
                    notBack > 0 || !faultFailures.isEmpty() || end.rss - start.rss > 3072 || end.fds > start.fds ||
                    end.threads > start.threads)
                    status = 1;
                app.exit(status);
            });
        });
    });
    const int result = app.exec();
    QMetaObject::invokeMethod(&faults, [&] { faults.tearDown(); }, Qt::BlockingQueuedConnection);
    faultThread.quit();
    faultThread.wait();
    return result;
}
