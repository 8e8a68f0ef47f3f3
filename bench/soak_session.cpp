// Soak: a listening session at twice real time against the loopback speech service and product
// server, for an hour of session time by default (`soak_session [SESSION_MINUTES]`; half of that
// in wall time). Run inside scripts/test-env.sh.
//
// The speech service drops the connection every 30 s and refuses 10 % of handshakes at random;
// it sends a committed line every 3 s and a question every 20 s, whose answer the product server
// streams. At the end it reports:
//   - committed lines against lines sent; a line that was not committed counts as lost inside a
//     dropped connection's unacknowledged window when its connection was dropped within 250 ms
//     of sending it (the client cannot have acknowledged it), otherwise as lost;
//   - every back-off delay as observed on the wire (from a connection's failure to the next
//     handshake request, in retry units), and whether the delays double from 1 to 16 and return
//     to 1 after an open;
//   - answers requested and completed against questions asked;
//   - RSS, open file descriptors and threads after warm-up and at the end.
// Exits non-zero when a goal is missed (a line lost outside a window, a wrong back-off step, RSS
// up by more than 2 MB, a descriptor or thread more than at the start).
#include "backend/BackendClient.h"
#include "session/AppSettings.h"
#include "session/SessionController.h"
#include "support/FakeAudioSource.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackSpeechService.h"
#include "support/TestUtil.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSet>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <map>

namespace {

constexpr double speed = 2.0;                  // session seconds per wall second
constexpr int retryUnitMs = int(1000 / speed); // the stream's 1 s back-off unit, sped up
constexpr int chunkEveryMs = int(100 / speed); // 100 ms of audio per chunk
constexpr int lineEveryMs = int(3000 / speed);
constexpr int questionEveryMs = int(20000 / speed);
constexpr int dropEveryMs = int(30000 / speed);
constexpr double refuseShare = 0.10;
constexpr qint64 windowMs = 250;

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
};

Sample sample()
{
    return {rssKb(), entries("/proc/self/fd"), entries("/proc/self/task")};
}

struct SentLine {
    QString text;
    qint64 atMs;
    int connection; // accepted connection it went out on
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const double sessionMinutes = argc > 1 ? QString::fromLocal8Bit(argv[1]).toDouble() : 60.0;
    if (!(sessionMinutes > 0)) {
        std::fprintf(stderr, "usage: soak_session [SESSION_MINUTES]\n");
        return 2;
    }
    TestUtil::isolateSettings();
    qputenv("TOVRIN_TOKEN", "soak-token");

    LoopbackHttpServer http;
    LoopbackSpeechService speech;
    // Request times are the service's: milliseconds since it started, which is about now.
    QElapsedTimer serviceClock;
    serviceClock.start();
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

    QElapsedTimer wall;
    wall.start();
    const QDateTime sessionStart = QDateTime::currentDateTimeUtc();

    SessionController::Dependencies deps;
    deps.backend = &backend;
    deps.settings = &settings;
    auto systemSource = std::make_unique<FakeAudioSource>();
    FakeAudioSource *system = systemSource.get();
    deps.systemCapture = std::move(systemSource);
    deps.micCapture = std::make_unique<FakeAudioSource>();
    deps.makeStream = [&speech](const QString &label, DeepgramStream::TokenProvider tokenProvider) {
        auto stream = SessionController::makeStream(label, std::move(tokenProvider), speech.url());
        stream->setRetryUnit(std::chrono::milliseconds(retryUnitMs));
        return stream;
    };
    deps.now = [&] { return sessionStart.addMSecs(qint64(double(wall.elapsed()) * speed)); };
    deps.requestMicrophoneAccess = [](std::function<void(bool)> answer) { answer(false); };
    SessionController controller(std::move(deps));

    // Handshakes: each one is refused with a chance of 10 %, decided before it arrives.
    QRandomGenerator random(20261218);
    auto roll = [&] {
        speech.setHandshakeMode(random.generateDouble() < refuseShare ? LoopbackSpeechService::HandshakeMode::Refuse
                                                                      : LoopbackSpeechService::HandshakeMode::Accept);
    };
    roll();

    // Back-off as observed: failure time → the next request's arrival.
    qint64 failedAtMs = -1;
    bool failureAfterOpen = false;
    struct Delay {
        double units;
        bool afterOpen;
    };
    QList<Delay> delays;
    int refusals = 0, drops = 0, opens = 0;
    QObject::connect(&speech, &LoopbackSpeechService::requestReceived, &app, [&] {
        const LoopbackSpeechService::Request &request = speech.requests().last();
        if (failedAtMs >= 0)
            delays.append({double(request.atMs - failedAtMs) / retryUnitMs, failureAfterOpen});
        if (request.status != 0 && request.status != 101) {
            ++refusals;
            failedAtMs = request.atMs;
            failureAfterOpen = false;
        } else {
            failedAtMs = -1;
        }
        roll();
    });
    QObject::connect(&speech, &LoopbackSpeechService::clientConnected, &app, [&] { ++opens; });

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

    QTimer audio, lines, ask, drop;
    QObject::connect(&audio, &QTimer::timeout, &app, [&] { system->deliver(QByteArray(3200, '\0')); });
    QObject::connect(&lines, &QTimer::timeout, &app,
                     [&] { sendLine(QStringLiteral("Line %1: we shipped the release on time.").arg(++lineNumber)); });
    QObject::connect(&ask, &QTimer::timeout, &app, [&] {
        if (sendLine(QStringLiteral("Question %1: why did you choose this design?").arg(questions + 1)))
            ++questions;
    });
    QObject::connect(&drop, &QTimer::timeout, &app, [&] {
        if (speech.openConnections() == 0)
            return;
        droppedAtMs[speech.acceptedConnections()] = serviceClock.elapsed();
        ++drops;
        speech.dropConnection();
        // The peers' own records would grow for ever; the client's memory is what is measured.
        speech.forgetFrames();
        answerRequests += http.requests(QByteArrayLiteral("/answer")).size();
        http.forgetRequests();
        failedAtMs = speech.requests().isEmpty() ? 0 : serviceClock.elapsed();
        failureAfterOpen = true;
    });

    controller.start();
    audio.start(chunkEveryMs);
    lines.start(lineEveryMs);
    ask.start(questionEveryMs);
    drop.start(dropEveryMs);

    // The first sample after a minute of session time (connected, lines, an answer, a drop),
    // the last one at the end.
    Sample start;
    QTimer::singleShot(int(60000 / speed), &app, [&] { start = sample(); });
    const int durationMs = int(sessionMinutes * 60000 / speed);
    int status = 0;
    QTimer::singleShot(durationMs, &app, [&] {
        audio.stop();
        lines.stop();
        ask.stop();
        drop.stop();
        // Let the last line and answer arrive; sample while the session still runs, as at the start.
        QTimer::singleShot(2000, &app, [&] {
            const Sample end = sample();
            controller.stop();
            QTimer::singleShot(500, &app, [&, end] {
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
                // Back-off: after a failure that followed an open the wait is 1 unit; each
                // further failure in a row doubles it, up to 16.
                QMap<int, int> histogram;
                int wrongSteps = 0;
                double expected = 1;
                for (const Delay &delay : delays) {
                    if (delay.afterOpen)
                        expected = 1;
                    const int rounded = int(std::lround(delay.units));
                    ++histogram[rounded];
                    // Allow the token round trip and the handshake on top of the wait.
                    if (delay.units < expected - 0.05 || delay.units > expected + 0.3)
                        ++wrongSteps;
                    expected = std::min(expected * 2, 16.0);
                }
                std::printf("session %.1f min at %.0fx (%.1f min wall)\n", sessionMinutes, speed,
                            double(wall.elapsed()) / 60000);
                std::printf("lines: %lld sent, %lld committed, %d lost inside a dropped connection's window, %d lost "
                            "otherwise\n",
                            qlonglong(sent.size()), qlonglong(sent.size() - lostInWindow - lost), lostInWindow, lost);
                std::printf("connections: %d opened, %d dropped by the service, %d handshakes refused\n", opens, drops,
                            refusals);
                QStringList steps;
                for (auto it = histogram.begin(); it != histogram.end(); ++it)
                    steps << QStringLiteral("%1 unit(s) x%2").arg(it.key()).arg(it.value());
                std::printf("back-off delays observed: %s; %d out of step\n",
                            qPrintable(steps.join(QStringLiteral(", "))), wrongSteps);
                QStringList sequences;
                QStringList current;
                for (const Delay &delay : delays) {
                    if (delay.afterOpen && !current.isEmpty()) {
                        if (current.size() > 1)
                            sequences << current.join(QLatin1Char(','));
                        current.clear();
                    }
                    current << QString::number(delay.units, 'f', 2);
                }
                if (current.size() > 1)
                    sequences << current.join(QLatin1Char(','));
                std::printf("back-off runs longer than one step: %s\n",
                            sequences.isEmpty() ? "none" : qPrintable(sequences.join(QStringLiteral("; "))));
                std::printf("answers: %d questions, %lld requests, %d completed\n", questions,
                            qlonglong(answerRequests + http.requests("/answer").size()), answersDone);
                std::printf("RSS: %lld kB after warm-up, %lld kB at the end (%+lld kB)\n", start.rss, end.rss,
                            end.rss - start.rss);
                std::printf("file descriptors: %lld -> %lld; threads: %lld -> %lld\n", qlonglong(start.fds),
                            qlonglong(end.fds), qlonglong(start.threads), qlonglong(end.threads));
                std::fflush(stdout);
                if (lost > 0 || wrongSteps > 0 || end.rss - start.rss > 2048 || end.fds > start.fds ||
                    end.threads > start.threads)
                    status = 1;
                app.exit(status);
            });
        });
    });
    return app.exec();
}
