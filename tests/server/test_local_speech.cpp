// test-serial: the recogniser is fed at twice real time and must keep up
#include "speech/SpeechModel.h"
#include "support/HttpProbe.h"
#include "support/TovrinServerProcess.h"
#include "support/WordErrorRate.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

#include <cstring>
#include <memory>
#include <thread>

// The server's own speech service with its real model: the real client's speech test mode on
// real recordings and synthetic speech, the socket as a WebSocket client meets it, and input a
// careless or hostile client sends.
namespace {

using Headers = QList<QPair<QByteArray, QByteArray>>;

const QString recordings = QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/");
const char *const listenQuery =
    "model=nova-3&encoding=linear16&sample_rate=16000&channels=1&interim_results=true"
    "&smart_format=true&punctuate=true&endpointing=300&utterance_end_ms=1000&vad_events=true";

// 16-bit mono samples of a 16 kHz WAV file (its 44-byte header skipped).
QByteArray pcm(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().mid(44);
}

qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// One WebSocket connection to /v1/listen, with what it received and how it closed.
struct Listener {
    explicit Listener(const QUrl &url, const QByteArray &token)
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived,
                         [this](const QString &text) { messages << QJsonDocument::fromJson(text.toUtf8()).object(); });
        QObject::connect(&socket, &QWebSocket::connected, [this] { connected = true; });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { disconnected = true; });
        QNetworkRequest request(QUrl(url.toString() + QStringLiteral("/v1/listen?") + QLatin1String(listenQuery)));
        request.setRawHeader("Authorization", "Bearer " + token);
        socket.open(request);
    }

    QStringList types() const
    {
        QStringList list;
        for (const QJsonObject &message : messages) {
            const QString type = message.value("type").toString();
            list << (type == "Results" ? (message.value("is_final").toBool() ? "final" : "interim") : type);
        }
        return list;
    }
    QString finals() const
    {
        QStringList texts;
        for (const QJsonObject &message : messages) {
            if (message.value("is_final").toBool())
                texts << message.value("channel")["alternatives"][0]["transcript"].toString();
        }
        return texts.join(' ');
    }

    QWebSocket socket;
    QList<QJsonObject> messages;
    bool connected = false;
    bool disconnected = false;
};

} // namespace

class TestLocalSpeech : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void grantNamesThisServerAndItsLanguages();
    void realClientTranscribesSpeech_data();
    void realClientTranscribesSpeech();
    void interimsFollowSpeechAndTheStreamClosesOnRequest();
    void refusedUpgrades_data();
    void refusedUpgrades();
    void badInputClosesWithAReason_data();
    void badInputClosesWithAReason();
    void manyConnectionsAtOnceStayBounded();
    void sameWordsWhicheverDecoderHearsThem();

private:
    QByteArray speechToken();
    QMap<QString, QString> environment() const;

    QTemporaryDir m_dir;
    std::unique_ptr<TovrinServerProcess> m_server;
    QByteArray m_session;
};

QMap<QString, QString> TestLocalSpeech::environment() const
{
    return {{"TOVRIN_SERVER_DEV", "1"},
            {"TOVRIN_SERVER_DB", m_dir.filePath("tovrin.db")},
            {"TOVRIN_SERVER_THREADS", "2"},
            {"TOVRIN_SERVER_SPEECH_STREAMS", "4"},
            {"TOVRIN_SERVER_SPEECH_WORKERS", "4"}};
}

void TestLocalSpeech::initTestCase()
{
    if (!QFile::exists(recordings + "fileids"))
        QSKIP("pocketsphinx-testdata is not installed (scripts/install-deps.sh installs it)");
    // A development server with no speech key: local speech is its default.
    m_server = std::make_unique<TovrinServerProcess>(QStringLiteral(TOVRIN_SERVER_BIN), QStringList{}, environment());
    QVERIFY(m_server->start());
    QVERIFY(m_server->output().contains("Speech is recognised on this server"));
    const QUrl base = m_server->url();
    const auto start = HttpProbe::call("POST", QUrl(base.toString() + "/auth/start"), R"({"email":"ls@example.com"})");
    const QString code = start.json().value("devCode").toString();
    const auto verify =
        HttpProbe::call("POST", QUrl(base.toString() + "/auth/verify"),
                        QJsonDocument(QJsonObject{{"email", "ls@example.com"}, {"code", code}}).toJson());
    m_session = verify.json().value("token").toString().toUtf8();
    QVERIFY(!m_session.isEmpty());
}

QByteArray TestLocalSpeech::speechToken()
{
    const auto grant = HttpProbe::call("GET", QUrl(m_server->url().toString() + "/stt-token"), {},
                                       Headers{{"authorization", "Bearer " + m_session}});
    return grant.json().value("token").toString().toUtf8();
}

void TestLocalSpeech::grantNamesThisServerAndItsLanguages()
{
    const auto grant = HttpProbe::call("GET", QUrl(m_server->url().toString() + "/stt-token"), {},
                                       Headers{{"authorization", "Bearer " + m_session}});
    QCOMPARE(grant.status, 200);
    const QJsonObject answer = grant.json();
    QCOMPARE(answer.value("url").toString(), QStringLiteral("ws://127.0.0.1:%1").arg(m_server->port()));
    QCOMPARE(answer.value("languages").toArray(), QJsonArray{"en"});
    QCOMPARE(answer.value("expiresIn").toInt(), 60);
    QCOMPARE(answer.value("token").toString().size(), 43);

    // Without a session there is no token.
    QCOMPARE(HttpProbe::call("GET", QUrl(m_server->url().toString() + "/stt-token")).status, 401);
}

void TestLocalSpeech::realClientTranscribesSpeech_data()
{
    QTest::addColumn<QString>("audio");
    QTest::addColumn<QString>("reference");
    QTest::addColumn<double>("maxErrorRate");
    QTest::addColumn<bool>("question");
    QTest::addColumn<QString>("interviewLanguage"); // the client's setting; empty: never set
    // The reference transcripts of the recordings' own test set. The bounds sit above what the
    // benchmark measures for each clip (the synthetic voice is the harder one for this model), so
    // a broken decoder or lost audio fails, the model's own misses don't.
    QTest::newRow("recording: ill disposed") << recordings + "sense_and_sensibility_01_austen_64kb-0880.wav"
                                             << "he was not an ill disposed young man" << 0.5 << false << "";
    QTest::newRow("recording: cold hearted")
        << recordings + "sense_and_sensibility_01_austen_64kb-0890.wav"
        << "unless to be rather cold hearted and rather selfish is to be ill disposed" << 0.5 << false << "";
    QTest::newRow("synthetic question") << QString("espeak:how would you design a cache for a busy web service")
                                        << "how would you design a cache for a busy web service" << 0.65 << true << "";
    // A language the server's models lack: the stream says so and listens in English.
    QTest::newRow("synthetic question, spanish chosen")
        << QString("espeak:how would you design a cache for a busy web service")
        << "how would you design a cache for a busy web service" << 0.65 << true << "es";
}

void TestLocalSpeech::realClientTranscribesSpeech()
{
    QFETCH(QString, audio);
    QFETCH(QString, reference);
    QFETCH(double, maxErrorRate);
    QFETCH(bool, question);
    QFETCH(QString, interviewLanguage);
    if (audio.startsWith("espeak:")) {
        const QString path = m_dir.filePath("spoken.wav");
        QProcess espeak;
        espeak.start("espeak-ng", {"-v", "en-us", "-s", "150", "-w", path, audio.mid(7)});
        QVERIFY(espeak.waitForFinished(30000) && espeak.exitCode() == 0);
        audio = path;
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TOVRIN_SERVER", m_server->url().toString());
    env.insert("TOVRIN_TOKEN", QString::fromUtf8(m_session));
    env.remove("TOVRIN_SPEECH_URL"); // the grant's own address is where the client streams
    QTemporaryDir config;
    if (!interviewLanguage.isEmpty()) {
        QVERIFY(QDir(config.path()).mkpath("Tovrin"));
        QFile settings(config.filePath("Tovrin/Tovrin.conf"));
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("[General]\ninterviewLanguage=" + interviewLanguage.toUtf8() + "\n");
        settings.close();
        env.insert("XDG_CONFIG_HOME", config.path());
    }
    QProcess client;
    client.setProcessEnvironment(env);
    client.start(QStringLiteral(TOVRIN_BIN), {"--test-stt", audio});
    QVERIFY(client.waitForFinished(60000));
    const QString out = QString::fromUtf8(client.readAllStandardOutput());
    QCOMPARE(client.exitCode(), 0);

    QStringList finals;
    for (const QString &line : out.split('\n')) {
        if (line.startsWith("FINAL: "))
            finals << line.mid(7);
    }
    QVERIFY2(out.contains("[connected]"), qPrintable(out));
    QCOMPARE(out.contains("[language] the recogniser has no " + interviewLanguage + "; listening in en"),
             !interviewLanguage.isEmpty());
    QVERIFY2(!finals.isEmpty(), qPrintable(out));
    QVERIFY2(out.contains("[utterance end]"), qPrintable(out));
    const QString heard = finals.join(' ');
    const double rate = WordErrorRate::rate(reference, heard);
    QVERIFY2(rate <= maxErrorRate, qPrintable(QStringLiteral("%1 (error rate %2)").arg(heard).arg(rate)));
    // Finals read as sentences: a capital first, and a question ends with "?".
    QVERIFY(finals.first().front().isUpper());
    if (question)
        QVERIFY2(finals.last().endsWith('?'), qPrintable(heard));
}

void TestLocalSpeech::interimsFollowSpeechAndTheStreamClosesOnRequest()
{
    Listener listener(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_server->port())), speechToken());
    QTRY_VERIFY_WITH_TIMEOUT(listener.connected, 10000);
    const QByteArray audio =
        pcm(recordings + "sense_and_sensibility_01_austen_64kb-0870.wav") + QByteArray(32000, '\0');
    // 100 ms frames, four times faster than real time.
    for (qsizetype offset = 0; offset < audio.size(); offset += 3200) {
        listener.socket.sendBinaryMessage(audio.mid(offset, 3200));
        QTest::qWait(25);
    }
    QTRY_VERIFY_WITH_TIMEOUT(listener.types().contains("UtteranceEnd"), 15000);
    const QStringList types = listener.types();
    QCOMPARE(types.first(), QStringLiteral("SpeechStarted"));
    QVERIFY2(types.count("interim") >= 5, qPrintable(types.join(',')));
    // The utterance's final comes before its UtteranceEnd.
    QVERIFY(types.indexOf("final") >= 0 && types.indexOf("final") < types.indexOf("UtteranceEnd"));
    QVERIFY(WordErrorRate::rate("and mister john dashwood had then leisure to consider how much there might be "
                                "prudently in his power to do for them",
                                listener.finals()) <= 0.5);

    // Speech cut off by CloseStream still gives its final, then a normal close.
    const qsizetype before = listener.messages.size();
    listener.socket.sendBinaryMessage(pcm(recordings + "sense_and_sensibility_01_austen_64kb-0930.wav").left(48000));
    listener.socket.sendTextMessage(R"({"type":"CloseStream"})");
    QTRY_VERIFY_WITH_TIMEOUT(listener.disconnected, 10000);
    QCOMPARE(listener.socket.closeCode(), QWebSocketProtocol::CloseCodeNormal);
    QVERIFY(listener.types().mid(before).contains("final"));
}

void TestLocalSpeech::refusedUpgrades_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<int>("token"); // 0 none, 1 a fresh one, 2 a used one, 3 a made-up one
    QTest::addColumn<int>("status");
    QTest::newRow("no token") << QByteArray(listenQuery) << 0 << 401;
    QTest::newRow("made-up token") << QByteArray(listenQuery) << 3 << 401;
    QTest::newRow("token used before") << QByteArray(listenQuery) << 2 << 401;
    QTest::newRow("8 kHz audio") << QByteArray("encoding=linear16&sample_rate=8000&channels=1") << 1 << 400;
    QTest::newRow("two channels") << QByteArray("encoding=linear16&sample_rate=16000&channels=2") << 1 << 400;
    QTest::newRow("a language the model lacks") << QByteArray(listenQuery) + "&language=de" << 1 << 400;
    QTest::newRow("compressed audio") << QByteArray("encoding=opus&sample_rate=16000") << 1 << 400;
}

void TestLocalSpeech::refusedUpgrades()
{
    QFETCH(QByteArray, query);
    QFETCH(int, token);
    QFETCH(int, status);
    QByteArray value;
    if (token == 1 || token == 2)
        value = speechToken();
    if (token == 3)
        value = QByteArray(43, 'x');
    if (token == 2) {
        Listener first(m_server->url().toString().replace("http:", "ws:"), value);
        QTRY_VERIFY_WITH_TIMEOUT(first.connected, 10000);
    }
    const QByteArray request = "GET /v1/listen?" + query +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                               (value.isEmpty() ? QByteArray() : "Authorization: Bearer " + value + "\r\n") + "\r\n";
    const QByteArray answer = HttpProbe::raw(m_server->port(), request);
    QVERIFY2(answer.startsWith("HTTP/1.1 " + QByteArray::number(status)), answer.constData());
    QVERIFY(answer.contains("\"error\""));
}

void TestLocalSpeech::badInputClosesWithAReason_data()
{
    QTest::addColumn<int>("input"); // 0 odd-length frame, 1 text that is not JSON, 2 nothing at all
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");
    QTest::newRow("odd-length frame") << 0 << int(QWebSocketProtocol::CloseCodeWrongDatatype)
                                      << "Audio frames must hold whole 16-bit samples.";
    QTest::newRow("text that is not JSON")
        << 1 << int(QWebSocketProtocol::CloseCodeWrongDatatype) << "Text messages must be JSON control messages.";
    QTest::newRow("a silent connection") << 2 << int(QWebSocketProtocol::CloseCodePolicyViolated)
                                         << "No audio or keep-alive for 10 seconds.";
}

void TestLocalSpeech::badInputClosesWithAReason()
{
    QFETCH(int, input);
    QFETCH(int, code);
    QFETCH(QString, reason);
    Listener listener(m_server->url().toString().replace("http:", "ws:"), speechToken());
    QTRY_VERIFY_WITH_TIMEOUT(listener.connected, 10000);
    if (input == 0) {
        listener.socket.sendBinaryMessage(QByteArray(3200, '\0'));
        listener.socket.sendBinaryMessage(QByteArray(301, '\1'));
    } else if (input == 1) {
        listener.socket.sendTextMessage("KeepAlive please");
    }
    QTRY_VERIFY_WITH_TIMEOUT(listener.disconnected, 15000);
    QCOMPARE(int(listener.socket.closeCode()), code);
    QCOMPARE(listener.socket.closeReason(), reason);
    QCOMPARE(HttpProbe::call("GET", QUrl(m_server->url().toString() + "/healthz")).status, 200);
}

void TestLocalSpeech::manyConnectionsAtOnceStayBounded()
{
    // Twenty at once on a server with room for four: four stream, the rest are told it is busy
    // before the upgrade, and the server's memory stays that of four decoders sharing two language
    // models: about 510 MB in a sanitizer build, 280 MB in a release one. A language model for
    // each decoder would add about 50 MB apiece.
    std::vector<std::unique_ptr<Listener>> listeners;
    const QString ws = m_server->url().toString().replace("http:", "ws:");
    for (int i = 0; i < 20; ++i)
        listeners.push_back(std::make_unique<Listener>(ws, speechToken()));
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(listeners.begin(), listeners.end(), [](const auto &l) { return l->connected || l->disconnected; }),
        15000);
    const auto open = std::count_if(listeners.begin(), listeners.end(), [](const auto &l) { return l->connected; });
    QCOMPARE(open, 4);
    const QByteArray audio = pcm(recordings + "sense_and_sensibility_01_austen_64kb-0880.wav");
    for (const auto &listener : listeners) {
        if (listener->connected)
            listener->socket.sendBinaryMessage(audio);
    }
    for (const auto &listener : listeners) {
        if (listener->connected)
            QTRY_VERIFY_WITH_TIMEOUT(listener->types().contains("final"), 20000);
    }
    const qint64 rss = residentKiB(m_server->processId());
    QVERIFY2(rss > 0 && rss < (4 * 110 + 200) * 1024, qPrintable(QString::number(rss)));
    listeners.clear();
    // Their decoders are free again.
    QTest::qWait(500);
    Listener again(ws, speechToken());
    QTRY_VERIFY_WITH_TIMEOUT(again.connected, 10000);
}

void TestLocalSpeech::sameWordsWhicheverDecoderHearsThem()
{
    // Three decoders in this process: two search with one copy of the language model, taking
    // turns, the third with a copy of its own. A clip heard by a fresh decoder, then by all three
    // at once after one of them heard another voice, gives the same words every time: no stream
    // leaks into another through the shared model or through what a reused decoder learnt.
    SpeechModel model(QStringLiteral("/usr/share/pocketsphinx/model/en-us").toStdString(), 3);
    auto samplesOf = [](const QString &path) {
        const QByteArray bytes = pcm(path);
        std::vector<int16_t> samples(size_t(bytes.size()) / 2);
        std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
        samples.resize(samples.size() + 16000, 0); // a second of silence ends the utterance
        return samples;
    };
    const std::vector<int16_t> clip = samplesOf(recordings + "sense_and_sensibility_01_austen_64kb-0890.wav");
    const std::vector<int16_t> other = samplesOf(recordings + "sense_and_sensibility_01_austen_64kb-0920.wav");
    auto hear = [](SpeechDecoder &decoder, const std::vector<int16_t> &samples) {
        decoder.begin(false, std::nullopt);
        std::string words;
        auto take = [&](const std::vector<SpeechDecoder::Event> &events) {
            for (const SpeechDecoder::Event &event : events)
                if (event.kind == SpeechDecoder::Event::Kind::Final && !event.text.empty())
                    words += (words.empty() ? "" : " ") + event.text;
        };
        for (size_t at = 0; at < samples.size(); at += 1600)
            take(decoder.feed(std::span(samples).subspan(at, std::min<size_t>(1600, samples.size() - at))));
        take(decoder.flush());
        return words;
    };

    std::vector<SpeechModel::Lease> leases;
    for (int i = 0; i < 3; ++i)
        leases.push_back(std::move(*model.lease()));
    QVERIFY(!model.lease());
    const std::string expected = hear(leases[0].decoder(), clip);
    QVERIFY(WordErrorRate::rate("unless to be rather cold hearted and rather selfish is to be ill disposed",
                                QString::fromStdString(expected)) <= 0.5);
    QVERIFY(!hear(leases[0].decoder(), other).empty());

    std::vector<std::string> heard(3);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < 3; ++i)
        threads.emplace_back([&, i] { heard[i] = hear(leases[i].decoder(), clip); });
    for (std::thread &thread : threads)
        thread.join();
    for (const std::string &words : heard)
        QCOMPARE(QString::fromStdString(words), QString::fromStdString(expected));
}

QTEST_GUILESS_MAIN(TestLocalSpeech)
#include "test_local_speech.moc"
