#include "backend/Keychain.h"
#include "support/LoopbackHttpServer.h"
#include "support/LoopbackSpeechService.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// The speech test mode as users run it: the real program, a loopback product server for the
// speech token and a loopback speech service, with audio files made by sox.
using Frame = LoopbackSpeechService::Frame;

namespace {

const QByteArray silenceChunk(3200, '\0');

struct Outcome {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

class TestEnvironment {
public:
    TestEnvironment() { http.routeJson("GET", "/stt-token", 200, R"({"token":"speech-token"})"); }

    // Runs `tovrin --test-stt argument` to its end while this thread serves both loopback peers.
    Outcome run(const QString &argument, bool signedIn = true, const QString &workingDirectory = {},
                const QString &loggingRules = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!loggingRules.isEmpty())
            environment.insert(QStringLiteral("QT_LOGGING_RULES"), loggingRules);
        environment.insert(QStringLiteral("TOVRIN_SERVER"), http.url().toString());
        environment.insert(QStringLiteral("TOVRIN_SPEECH_URL"), speech.url().toString());
        if (signedIn)
            environment.insert(QStringLiteral("TOVRIN_TOKEN"), QStringLiteral("session-token"));
        else
            environment.remove(QStringLiteral("TOVRIN_TOKEN"));
        QProcess process;
        process.setProcessEnvironment(environment);
        if (!workingDirectory.isEmpty())
            process.setWorkingDirectory(workingDirectory);
        process.start(QStringLiteral(TOVRIN_BIN), {QStringLiteral("--test-stt"), argument});
        Outcome outcome;
        if (!process.waitForStarted()) {
            QTest::qFail("the program did not start", __FILE__, __LINE__);
            return outcome;
        }
        if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 60000)) {
            QTest::qFail("the program did not end", __FILE__, __LINE__);
            return outcome;
        }
        outcome.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        outcome.out = process.readAllStandardOutput();
        outcome.err = process.readAllStandardError();
        return outcome;
    }

    LoopbackHttpServer http;
    LoopbackSpeechService speech;
};

// sox -n <format> <path> <effects>: a generated file, no recording involved.
bool makeAudio(const QString &path, const QStringList &format, const QStringList &effects)
{
    QProcess sox;
    sox.start(QStringLiteral("sox"), QStringList{QStringLiteral("-n")} + format + QStringList{path} + effects);
    return sox.waitForFinished(30000) && sox.exitStatus() == QProcess::NormalExit && sox.exitCode() == 0;
}

// A 16-bit PCM WAV file written by hand, so its header can claim rates no tool would write.
QByteArray wav(quint32 rate, quint16 channels, quint32 frames)
{
    const quint32 dataBytes = frames * channels * 2;
    QByteArray bytes;
    auto u32 = [&bytes](quint32 v) {
        for (int i = 0; i < 4; ++i)
            bytes += char((v >> (8 * i)) & 0xff);
    };
    auto u16 = [&bytes](quint16 v) {
        bytes += char(v & 0xff);
        bytes += char(v >> 8);
    };
    bytes += "RIFF";
    u32(36 + dataBytes);
    bytes += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2);
    u16(quint16(channels * 2));
    u16(16);
    bytes += "data";
    u32(dataBytes);
    bytes += QByteArray(qsizetype(dataBytes), '\0');
    return bytes;
}

QByteArray lines(std::initializer_list<const char *> list)
{
    QByteArray text;
    for (const char *line : list)
        text += QByteArray(line) + '\n';
    return text;
}

} // namespace

class TestCliStt : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void streamsTheFileInChunks_data();
    void streamsTheFileInChunks();
    void printsEventsAsLines();
    void logsCarryNoSecretsOrText();
    void emptyFileSendsOnlySilence();
    void truncatedFileSendsWhatItHas();
    void failuresEndTheRunWithStatusZero_data();
    void failuresEndTheRunWithStatusZero();
    void unreadableFileFailsWithStatusOne_data();
    void unreadableFileFailsWithStatusOne();

private:
    QTemporaryDir m_dir;
    QString file(const QString &name) const { return m_dir.filePath(name); }
};

void TestCliStt::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // 1.5 s tones: stereo 48 kHz WAV, mono 44.1 kHz FLAC; an empty 48 kHz WAV.
    QVERIFY(makeAudio(file("tone48.wav"), {"-r", "48000", "-c", "2", "-b", "16"},
                      {"synth", "1.5", "sine", "440", "gain", "-3"}));
    QVERIFY(makeAudio(file("tone44.flac"), {"-r", "44100", "-c", "1"}, {"synth", "1.5", "sine", "300", "gain", "-3"}));
    QVERIFY(makeAudio(file("empty.wav"), {"-r", "48000", "-c", "1", "-b", "16"}, {"trim", "0", "0"}));

    // The 48 kHz file cut in the middle of its samples: the header promises more than there is.
    QFile whole(file("tone48.wav"));
    QVERIFY(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.readAll();
    QFile cut(file("truncated.wav"));
    QVERIFY(cut.open(QIODevice::WriteOnly));
    cut.write(bytes.left(44 + 4 * 48000 * 4 / 10 + 123)); // header + 0.4 s + 30 frames and a bit
    cut.close();

    QFile text(file("notes.wav"));
    // Named like audio, but text.
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("These are notes, not audio.\n");

    const struct {
        const char *name;
        quint32 rate;
    } strangeRates[] = {{"5hz.wav", 5}, {"2ghz.wav", 2000000000u}};
    for (const auto &strange : strangeRates) {
        QFile f(file(strange.name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(wav(strange.rate, 1, 100));
    }
    QCOMPARE(QProcess::execute(QStringLiteral("mkfifo"), {file("fifo.wav")}), 0);
}

void TestCliStt::init()
{
    Keychain::remove();
}

void TestCliStt::streamsTheFileInChunks_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("relative");
    QTest::newRow("48 kHz stereo, 4800-frame chunks") << "tone48.wav" << false;
    QTest::newRow("44.1 kHz mono, 4410-frame chunks, relative path") << "tone44.flac" << true;
}

// Each chunk is a tenth of a second of the file, whatever its rate: at 16 kHz about 1 600 samples
// (3 200 bytes); then 20 chunks of silence. The start delay lets every file chunk reach the service.
void TestCliStt::streamsTheFileInChunks()
{
    QFETCH(QString, name);
    QFETCH(bool, relative);
    TestEnvironment env;
    const Outcome outcome = relative ? env.run(name, true, m_dir.path()) : env.run(file(name));
    QCOMPARE(outcome.err, QByteArray());
    QCOMPARE(outcome.status, 0);
    QCOMPARE(outcome.out, lines({"[connected]"}));

    // The token came from the product server with the session token, and went to the service.
    QCOMPARE(env.http.requests("/stt-token").size(), 1);
    QCOMPARE(env.http.requests("/stt-token").first().header("authorization"), QByteArray("Bearer session-token"));
    QCOMPARE(env.speech.requests().size(), 1);
    QCOMPARE(env.speech.requests().first().status, 101);

    // 1.5 s in chunks of a tenth of the file's rate: 15 chunks (4 410 frames at 48 kHz would make 17,
    // 4 800 at 44.1 kHz 14). Each converts to about 1 600 samples, never more than the converter's
    // bound of 1 600 + 64; its filter holds some samples back at the start (under 50 ms).
    const QList<QByteArray> frames = env.speech.binaryFrames();
    QCOMPARE(frames.size(), 15 + 20);
    qint64 fileBytes = 0;
    QStringList sizes;
    for (int i = 0; i < 15; ++i) {
        sizes << QString::number(frames[i].size());
        fileBytes += frames[i].size();
    }
    for (int i = 0; i < 15; ++i) {
        QVERIFY2(frames[i].size() > 0 && frames[i].size() <= (1600 + 64) * 2, qPrintable(sizes.join(u' ')));
        QVERIFY2(frames[i] != QByteArray(frames[i].size(), '\0'), "a file chunk is silent");
    }
    QVERIFY2(fileBytes > 48000 - 1600 && fileBytes <= 48000, qPrintable(sizes.join(u' ')));
    for (int i = 15; i < 35; ++i)
        QCOMPARE(frames[i], silenceChunk);
    // Closed politely at the end.
    QTRY_COMPARE(env.speech.frames(Frame::Kind::Close).size(), 1);
    QCOMPARE(env.speech.textFrames().last(), QByteArray(R"({"type":"CloseStream"})"));
}

// Scripted service messages print as lines; interim and empty finals print nothing.
void TestCliStt::printsEventsAsLines()
{
    using S = LoopbackSpeechService;
    TestEnvironment env;
    env.speech.replyAfterAudio(1, {S::metadata(), S::speechStarted(), S::results("hello", false, false),
                                   S::results("Hello there.", true, false), S::results("", true, false),
                                   S::results("", true, true), S::results("How are you?", false, false),
                                   S::results("How are you?", true, true), S::utteranceEnd(),
                                   S::results("  \t ", false, false)});
    env.speech.replyAfterAudio(25, {S::results("Still there?", true, false)});
    const Outcome outcome = env.run(file("tone48.wav"));
    QCOMPARE(outcome.status, 0);
    QCOMPARE(outcome.out, lines({"[connected]", "final: Hello there.", "FINAL: How are you?", "[utterance end]",
                                 "final: Still there?"}));
    QCOMPARE(outcome.err, QByteArray());
}

// With every category at debug the log shows the stream's life, never a token or transcript text.
void TestCliStt::logsCarryNoSecretsOrText()
{
    using S = LoopbackSpeechService;
    TestEnvironment env;
    env.speech.replyAfterAudio(1, {S::metadata(), S::results("Tell me about yourself", true, true)});
    const Outcome outcome = env.run(file("tone48.wav"), true, {}, QStringLiteral("tovrin.*=true"));
    QCOMPARE(outcome.status, 0);
    QCOMPARE(outcome.out, lines({"[connected]", "FINAL: Tell me about yourself"}));
    QVERIFY2(outcome.err.contains("tovrin.backend: GET /stt-token status 200"), outcome.err.constData());
    QVERIFY2(outcome.err.contains("tovrin.speech: speech stream connected to"), outcome.err.constData());
    for (const char *secret : {"session-token", "speech-token", "Tell me", "yourself"})
        QVERIFY2(!outcome.err.contains(secret), secret);
}

void TestCliStt::emptyFileSendsOnlySilence()
{
    TestEnvironment env;
    const Outcome outcome = env.run(file("empty.wav"));
    QCOMPARE(outcome.status, 0);
    QCOMPARE(outcome.out, lines({"[connected]"}));
    QCOMPARE(env.speech.binaryFrames(), QList<QByteArray>(20, silenceChunk));
}

// The reads stop where the data does, and the run goes on with the silence.
void TestCliStt::truncatedFileSendsWhatItHas()
{
    TestEnvironment env;
    const Outcome outcome = env.run(file("truncated.wav"));
    QCOMPARE(outcome.status, 0);
    QCOMPARE(outcome.out, lines({"[connected]"}));
    const QList<QByteArray> frames = env.speech.binaryFrames();
    QVERIFY2(frames.size() >= 20 + 4 && frames.size() <= 20 + 5, qPrintable(QString::number(frames.size())));
    QCOMPARE(frames.mid(frames.size() - 20), QList<QByteArray>(20, silenceChunk));
}

void TestCliStt::failuresEndTheRunWithStatusZero_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("signed out") << "signed out" << QByteArray("[error] Please sign in again.\n");
    QTest::newRow("token refused by the server")
        << "server" << QByteArray("[error] Speech is not available on your plan.\n");
    QTest::newRow("speech service refuses")
        << "refused" << QByteArray("[error] Reconnecting to speech service\xe2\x80\xa6\n");
    QTest::newRow("speech service drops the connection")
        << "dropped" << QByteArray("[connected]\n[error] Reconnecting to speech service\xe2\x80\xa6\n");
}

// The run ends at the first failure, with the failure's message, and does not wait for the
// stream to reconnect.
void TestCliStt::failuresEndTheRunWithStatusZero()
{
    QFETCH(QString, failure);
    QFETCH(QByteArray, expected);
    TestEnvironment env;
    if (failure == QLatin1String("server")) {
        env.http.clearRoutes();
        env.http.routeJson("GET", "/stt-token", 403, R"({"error":"Speech is not available on your plan."})");
    }
    if (failure == QLatin1String("refused"))
        env.speech.setHandshakeMode(LoopbackSpeechService::HandshakeMode::Refuse, 401);
    if (failure == QLatin1String("dropped"))
        env.speech.onFrame = [&env](const Frame &frame) {
            if (frame.kind == Frame::Kind::Binary)
                env.speech.dropConnection();
        };

    const Outcome outcome = env.run(file("tone48.wav"), failure != QLatin1String("signed out"));
    QCOMPARE(outcome.status, 0);
    QCOMPARE(outcome.out, expected);
    QCOMPARE(outcome.err, QByteArray());
    QCOMPARE(env.speech.requests().size(),
             failure == QLatin1String("signed out") || failure == QLatin1String("server") ? 0 : 1);
    if (failure == QLatin1String("signed out"))
        QVERIFY(env.http.requests().isEmpty());
}

void TestCliStt::unreadableFileFailsWithStatusOne_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("says"); // part of the message
    QTest::newRow("missing") << QStringLiteral("/nonexistent/tovrin-speech-test.wav")
                             << QStringLiteral("No such file or directory");
    QTest::newRow("not audio") << QStringLiteral("notes.wav") << QString();
    QTest::newRow("directory") << QStringLiteral(".") << QStringLiteral("is a directory");
    // Neither may block the open or read for ever.
    QTest::newRow("FIFO without a writer") << QStringLiteral("fifo.wav") << QStringLiteral("is not a regular file");
    QTest::newRow("device") << QStringLiteral("/dev/zero") << QStringLiteral("is not a regular file");
    // No frame in a chunk of a tenth of a second; a resampler set-up that never ends.
    QTest::newRow("5 Hz") << QStringLiteral("5hz.wav") << QStringLiteral("not supported (5 Hz, 1 channel)");
    QTest::newRow("2 GHz") << QStringLiteral("2ghz.wav") << QStringLiteral("not supported (2000000000 Hz, 1 channel)");
}

// The reader's own message after "error: " on standard error; nothing reaches either server.
void TestCliStt::unreadableFileFailsWithStatusOne()
{
    QFETCH(QString, path);
    QFETCH(QString, says);
    TestEnvironment env;
    const Outcome outcome = env.run(path, true, m_dir.path());
    QCOMPARE(outcome.status, 1);
    QVERIFY2(QString::fromUtf8(outcome.err).contains(says), outcome.err.constData());
    QCOMPARE(outcome.out, QByteArray());
    QVERIFY2(outcome.err.startsWith("error: ") && outcome.err.size() > 8 && outcome.err.endsWith('\n') &&
                 outcome.err.count('\n') == 1,
             outcome.err.constData());
    QVERIFY(env.http.requests().isEmpty());
    QVERIFY(env.speech.requests().isEmpty());
}

QTEST_GUILESS_MAIN(TestCliStt)
#include "test_cli_stt.moc"
