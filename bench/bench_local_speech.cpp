// The server's own speech recognition, measured side by side in one run against a release
// tovrin-server in local mode:
//   - word error rate of the stream (100 ms frames through /v1/listen) on the recogniser's LibriVox
//     test clips and on a fixed set of espeak-ng sentences, clean and with white noise at 25 dB
//     and 15 dB SNR, next to pocketsphinx_batch on the very same audio (the floor);
//   - time from the end of speech in a clip (sent in real time) to its last final: median and worst;
//   - CPU per live stream, from the server's own CPU time while streams run in real time;
//   - 8 concurrent real-time streams with the server pinned to 4 cores: the latest final;
//   - the server's resident memory with the model loaded (one decoder) and with 8, and so per stream.
// Needs pocketsphinx-testdata, pocketsphinx (the batch decoder), espeak-ng and sox.
#include "speech/SpeechModel.h"
#include "support/HttpProbe.h"
#include "support/TovrinServerProcess.h"
#include "support/WordErrorRate.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps its trailing slash, since file names are appended to it directly.
const QString librivox = QStringLiteral("/usr/share/pocketsphinx/test/data/librivox/");
const QString model = QStringLiteral("/usr/share/pocketsphinx/model/en-us/");
// The encoding, rate and channel values must match what sendNext() puts on the wire: raw 16-bit
// mono samples, 1600 to a 100 ms frame. Interim results are switched on, so read() has to tell
// finals from the rest.
const char *const query = "/v1/listen?model=nova-3&encoding=linear16&sample_rate=16000&channels=1&interim_results=true"
                          "&smart_format=true&punctuate=true&endpointing=300&utterance_end_ms=1000&vad_events=true";

// Interview questions and answers, spoken by espeak-ng's default American voice.
const char *const sentences[] = {
    "tell me about yourself",
    "what is the difference between a process and a thread",
    "how would you design a cache for a busy web service",
    "why do you want to work here",
    "describe a time you disagreed with your manager",
    "i would start by measuring where the time goes",
    "can you explain how a hash table works",
    "what are your strengths and weaknesses",
    "where do you see yourself in five years",
    "walk me through a project you are proud of",
    "how do you handle a deadline you cannot meet",
    "what would you change about our product",
    "how do you test code that talks to a database",
    "tell me about a bug that took you a long time to find",
    "how do you keep a team informed about your work",
    "do you have any questions for us",
};

// `name` is both the stem of the clip's WAV file and the key under which batch() returns its
// hypothesis, so it has to be unique within a set.
struct Clip {
    QString name;
    QString reference;
    std::vector<int16_t> samples;
    size_t speechEnd = 0; // the sample after the last one of speech (the clip may end in silence)
};

// The end of the last 10 ms window within 30 dB of the loudest one.
size_t speechEnd(const std::vector<int16_t> &samples)
{
    // 160 samples are 10 ms at 16 kHz. A shorter remainder at the end of the clip is not measured.
    constexpr size_t window = 160;
    std::vector<double> power;
    for (size_t at = 0; at + window <= samples.size(); at += window) {
        double sum = 0;
        for (size_t i = at; i < at + window; ++i)
            sum += double(samples[i]) * samples[i];
        power.push_back(sum / window);
    }
    const double loudest = power.empty() ? 0 : *std::max_element(power.begin(), power.end());
    // Power is a squared amplitude, so 30 dB is a factor of 1000. Walking backwards, the first
    // window above the threshold is the last loud one: index 41 gives 42 * 160 = 6720.
    for (size_t i = power.size(); i-- > 0;)
        if (power[i] > loudest / 1000)
            return (i + 1) * window;
    // Reached by a clip shorter than one window, or by one of pure zeros, where no power is
    // strictly greater than 0. The whole clip then counts as speech.
    return samples.size();
}

std::vector<int16_t> readWav(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Drops the 44 header bytes (12 of RIFF, 24 of format, 8 of data header), the same layout
    // writeWav() produces. A file with further chunks before its data would have them read as
    // samples.
    const QByteArray bytes = file.readAll().mid(44);
    std::vector<int16_t> samples(size_t(bytes.size()) / 2);
    std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
    return samples;
}

void writeWav(const QString &path, const std::vector<int16_t> &samples)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    // Both helpers write the host's byte order, which gives a valid WAV header on a little-endian
    // machine.
    auto u32 = [&](uint32_t v) { file.write(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](uint16_t v) { file.write(reinterpret_cast<const char *>(&v), 2); };
    const uint32_t data = uint32_t(samples.size() * 2);
    file.write("RIFF");
    // The RIFF size leaves out the first 8 of the 44 header bytes, hence 36. One second of audio
    // has 32000 data bytes, a RIFF size of 32036 and a file of 32044 bytes.
    u32(36 + data);
    file.write("WAVEfmt ");
    // The format chunk is 16 bytes long: PCM, one channel, 16000 samples a second, 32000 bytes a
    // second, 2 bytes per sample frame, 16 bits per sample. The byte rate and frame size follow
    // from the others and must change with them.
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    file.write("data");
    u32(data);
    file.write(reinterpret_cast<const char *>(samples.data()), data);
}

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    // False when the program cannot be started, runs for more than two minutes, crashes or exits
    // with a code other than 0.
    return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// White noise at `snr` dB below the clip's mean power, from a fixed seed.
std::vector<int16_t> withNoise(const std::vector<int16_t> &clean, double snr, unsigned seed)
{
    double power = 0;
    for (int16_t s : clean)
        power += double(s) * s;
    // The lower bound of 1 keeps an empty clip from dividing by zero.
    power /= double(std::max<size_t>(clean.size(), 1));
    // The noise power is sigma squared. A clip of mean power 1,000,000 at 20 dB gets noise of
    // power 10,000, so sigma is 100.
    const double sigma = std::sqrt(power / std::pow(10.0, snr / 10.0));
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    std::vector<int16_t> noisy(clean.size());
    // Clamped before the cast, because converting a double outside the int16_t range is undefined.
    for (size_t i = 0; i < clean.size(); ++i)
        noisy[i] = int16_t(std::clamp(double(clean[i]) + noise(random), -32768.0, 32767.0));
    return noisy;
}

// Send and receive times come from the same steady clock, so finalLatencies() can subtract one
// from the other.
struct Heard {
    std::string finals;
    std::vector<Clock::time_point> finalTimes;
    Clock::time_point audioEnd;
    std::vector<Clock::time_point> markTimes; // when the frame holding each mark was sent
    bool utteranceEnd = false;
};

// One stream, on an io_context of its own: frames of 100 ms, paced in real time or sent as fast
// as the socket takes them, then (real time) 2 s of silence, then CloseStream; reads until the
// server closes. `marks`: sample offsets (ends of speech) whose sending time is noted.
class Streamer {
public:
    Streamer(uint16_t port, std::string token, const std::vector<int16_t> &samples, bool realTime,
             std::vector<size_t> marks)
        : m_ws(m_context), m_timer(m_context), m_port(port), m_token(std::move(token)), m_samples(samples),
          m_realTime(realTime), m_marks(std::move(marks))
    {
    }

    // Works once per object, as the offsets and m_heard are not reset. Connecting and the
    // handshake block; after that the read chain and the send chain take turns on this thread, so
    // m_heard needs no lock. The context runs out of work when the last frame has been sent and a
    // read has failed, which is how the server's close ends the call.
    Heard run()
    {
        asio::ip::tcp::resolver resolver(m_context);
        asio::connect(m_ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(m_port)));
        // Must be set before the handshake, since the decorator adds the bearer token to the
        // upgrade request.
        m_ws.set_option(websocket::stream_base::decorator([this](websocket::request_type &request) {
            request.set(beast::http::field::authorization, "Bearer " + m_token);
        }));
        m_ws.handshake("127.0.0.1", query);
        // Reading starts before the first frame goes out, so a final that arrives while audio is
        // still being sent gets its true arrival time.
        read();
        m_next = Clock::now();
        sendNext();
        m_context.run();
        return m_heard;
    }

private:
    void read()
    {
        // One read is pending at a time: the next is issued at the end of this handler. An error,
        // the server's close included, ends the chain.
        m_ws.async_read(m_buffer, [this](beast::error_code error, size_t) {
            if (error)
                return;
            // Taken before the parsing, so that the bench's own JSON work does not add to the
            // latency.
            const auto now = Clock::now();
            boost::system::error_code parseError;
            const boost::json::value message =
                boost::json::parse(beast::buffers_to_string(m_buffer.data()), parseError);
            // async_read appends to the buffer, so without this the next message would be parsed
            // together with this one.
            m_buffer.clear();
            // A message that is not a JSON object is passed over and reading goes on.
            if (const boost::json::object *object = parseError ? nullptr : message.if_object()) {
                const boost::json::string type = object->at("type").as_string();
                if (type == "UtteranceEnd")
                    m_heard.utteranceEnd = true;
                // Interim results repeat words that a later final settles, so they count neither
                // towards the text nor towards the latency.
                if (type == "Results" && object->at("is_final").as_bool()) {
                    const boost::json::value &transcript = object->at("channel")
                                                               .as_object()
                                                               .at("alternatives")
                                                               .as_array()
                                                               .at(0)
                                                               .as_object()
                                                               .at("transcript");
                    // The trailing space keeps the last word of one final apart from the first
                    // word of the next.
                    m_heard.finals += std::string(transcript.as_string()) + " ";
                    m_heard.finalTimes.push_back(now);
                }
            }
            read();
        });
    }

    // Each call sends one frame, and the write's completion leads to the next call, directly or
    // through the timer. So no two writes overlap, which the websocket stream does not allow.
    void sendNext()
    {
        constexpr size_t frame = 1600;
        // Static so that it outlives the asynchronous write. It is never changed, so concurrent
        // streams can share it.
        static const std::vector<int16_t> silence(frame, 0);
        const bool audio = m_offset < m_samples.size();
        if (!audio && m_silent == 0)
            m_heard.audioEnd = Clock::now();
        // Twenty silent frames of 100 ms make the 2 s. A fast stream gets none and closes right
        // after its last sample, so its caller has to add any silence the recogniser needs.
        if (!audio && (!m_realTime || m_silent >= 20)) {
            // Held in a member because asio::buffer does not copy, and the text must live until
            // the write completes. Nothing is sent afterwards; from here only the read chain keeps
            // the context running.
            m_closing = std::string(R"({"type":"CloseStream"})");
            m_ws.text(true);
            m_ws.async_write(asio::buffer(m_closing), [](beast::error_code, size_t) {});
            return;
        }
        const int16_t *data = audio ? m_samples.data() + m_offset : silence.data();
        // The last frame may be short: 4000 samples go out as 1600, 1600 and 800.
        const size_t count = audio ? std::min(frame, m_samples.size() - m_offset) : frame;
        // A mark gets the moment its own sample is due, not just the start of its frame: mark 2000
        // in the frame from 1600 lies 400 samples in, so 25 ms after the send. The lower bound is
        // strict, so that a mark on a frame border belongs to one frame only. It also means that a
        // mark of 0 would never match, which is why callers mark a clip's first sample as 1.
        for (size_t mark : m_marks)
            if (audio && mark > m_offset && mark <= m_offset + count)
                m_heard.markTimes.push_back(Clock::now() +
                                            std::chrono::microseconds((mark - m_offset) * 1'000'000 / 16000));
        if (audio)
            m_offset += count;
        else
            ++m_silent;
        m_ws.binary(true);
        m_ws.async_write(asio::buffer(data, count * 2), [this, count](beast::error_code error, size_t) {
            if (error)
                return;
            if (!m_realTime)
                return sendNext();
            // The schedule advances from the previous due time, not from now, so small delays do
            // not add up. If a frame is late, its successor's due time may already be past and the
            // timer fires at once, until the stream has caught up.
            m_next += std::chrono::microseconds(count * 1'000'000 / 16000);
            m_timer.expires_at(m_next);
            m_timer.async_wait([this](beast::error_code) { sendNext(); });
        });
    }

    // Declared first because the socket and the timer are built on it and must be destroyed before
    // it.
    asio::io_context m_context;
    websocket::stream<asio::ip::tcp::socket> m_ws;
    asio::steady_timer m_timer;
    beast::flat_buffer m_buffer;
    uint16_t m_port;
    std::string m_token;
    // A reference, not a copy: the caller's samples must stay alive and unchanged until run()
    // returns, as the writes point straight into them.
    const std::vector<int16_t> &m_samples;
    bool m_realTime;
    std::vector<size_t> m_marks;
    size_t m_offset = 0;
    int m_silent = 0;
    Clock::time_point m_next;
    std::string m_closing;
    Heard m_heard;
};

// Blocks until the server closes the stream. Each call has its own Streamer and context, so
// several threads can call it at once.
Heard stream(uint16_t port, const std::string &token, const std::vector<int16_t> &samples, bool realTime,
             const std::vector<size_t> &marks = {})
{
    return Streamer(port, token, samples, realTime, marks).run();
}

// An empty `session` is the sign that starting, pinning or signing in failed; main() checks it
// before anything else is used. `dir` is declared before `process` so that the folder with the
// database outlives the process object.
struct Server {
    QTemporaryDir dir;
    std::unique_ptr<TovrinServerProcess> process;
    QByteArray session;

    // `cores`: the CPUs the server and all its threads are pinned to, in taskset's list form.
    explicit Server(const QString &cores)
    {
        // One user signs in and every stream takes a fresh token, hence the high token setting.
        // The stream setting matches the eight concurrent streams that main() opens.
        QMap<QString, QString> environment{{"TOVRIN_SERVER_DEV", "1"},
                                           {"TOVRIN_SERVER_DB", dir.filePath("tovrin.db")},
                                           {"TOVRIN_SERVER_THREADS", "2"},
                                           {"TOVRIN_SERVER_SPEECH_STREAMS", "8"},
                                           {"TOVRIN_SERVER_SPEECH_WORKERS", "4"},
                                           {"TOVRIN_SERVER_SPEECH_TOKENS_PER_USER", "100000"},
                                           {"TOVRIN_SERVER_LOG_LEVEL", "warn"}};
        process = std::make_unique<TovrinServerProcess>(TOVRIN_SERVER_BIN, QStringList{}, environment);
        // Pinning needs the process id, so it follows the start. With -a it covers the threads
        // that already exist, and threads created later inherit the CPU set.
        if (!process->start() || !run("taskset", {"-a", "-c", "-p", cores, QString::number(process->processId())}))
            return;
        const QString base = process->url().toString();
        // Signing in takes two steps: the reply to the first carries the code that the second
        // sends back in exchange for the session token.
        const auto start = HttpProbe::call("POST", QUrl(base + "/auth/start"), R"({"email":"bench@example.com"})");
        const auto verify = HttpProbe::call(
            "POST", QUrl(base + "/auth/verify"),
            QJsonDocument(QJsonObject{{"email", "bench@example.com"}, {"code", start.json().value("devCode")}})
                .toJson());
        session = verify.json().value("token").toString().toUtf8();
    }

    std::string token()
    {
        const auto grant = HttpProbe::call("GET", QUrl(process->url().toString() + "/stt-token"), {},
                                           {{"authorization", "Bearer " + session}});
        return grant.json().value("token").toString().toStdString();
    }

    int64_t residentKiB()
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid()));
        status.open(QIODevice::ReadOnly);
        // A line such as "VmRSS:   123456 kB" yields 123456. The result is -1 when there is no
        // such line.
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').first().toLongLong();
        return -1;
    }

    qint64 pid() { return process->processId(); }

    double cpuSeconds()
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid()));
        stat.open(QIODevice::ReadOnly);
        const QByteArray text = stat.readAll();
        // The program name stands in parentheses and may itself contain spaces, so the split
        // starts after the last one closes. Index 0 is then field 3 of the file, which puts user
        // time (field 14) at 11 and system time (field 15) at 12. Both are in clock ticks and
        // cover all the threads of the process.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
    }
};

// pocketsphinx_batch over a folder of 16 kHz WAV files, with the server's own search settings or
// the library's defaults: the hypothesis per name.
std::map<QString, QString> batch(const QString &folder, const QStringList &names, bool serverSettings)
{
    QStringList settings;
    if (serverSettings)
        for (const std::string &setting : SpeechModel::searchSettings())
            settings << QString::fromStdString(setting);
    QFile ctl(folder + "/ctl");
    ctl.open(QIODevice::WriteOnly);
    ctl.write(names.join('\n').toUtf8() + '\n');
    // Closed here so that the list is flushed to disk before the decoder reads it.
    ctl.close();
    // The names in the list have no folder or extension; -cepdir and -cepext supply them. The
    // header length of 44 matches what writeWav() writes.
    run("pocketsphinx_batch",
        QStringList{"-adcin", "yes", "-adchdr", "44", "-cepdir", folder, "-cepext", ".wav", "-ctl", folder + "/ctl", "-hyp",
                    folder + "/hyp", "-hmm", model + "en-us", "-lm", model + "en-us.lm.bin", "-dict",
                    model + "cmudict-en-us.dict", "-logfn", "/dev/null"} +
            settings);
    std::map<QString, QString> hypotheses;
    QFile hyp(folder + "/hyp");
    hyp.open(QIODevice::ReadOnly);
    for (const QByteArray &line : hyp.readAll().split('\n')) {
        const qsizetype open = line.lastIndexOf('(');
        if (open < 0)
            continue;
        // A line looks like "tell me about yourself (espeak-1 -1234)". The text before the last
        // parenthesis is the hypothesis, and the first word after it is the name; the removal
        // covers a line without a score.
        const QString name = QString::fromUtf8(line.mid(open + 1)).split(' ').first().remove(')');
        hypotheses[name] = QString::fromUtf8(line.left(open)).trimmed();
    }
    return hypotheses;
}

// Each clip's end of speech to its words' last final: the last one before the next clip starts,
// 0 when it came first (the recogniser ended the utterance in a quiet tail). Skipped when no final
// came. The marks were each clip's start and end of speech, in turn.
std::vector<double> finalLatencies(const Heard &heard)
{
    std::vector<double> latencies;
    // Takes the marks in pairs, so they must have been given in ascending order. A start without
    // its end is left out.
    for (size_t k = 0; k + 1 < heard.markTimes.size(); k += 2) {
        const Clock::time_point start = heard.markTimes[k], end = heard.markTimes[k + 1];
        const Clock::time_point next = k + 2 < heard.markTimes.size() ? heard.markTimes[k + 2] : Clock::time_point::max();
        std::optional<Clock::time_point> last;
        // Arrival times ascend, so the last match is the latest final before the next clip starts.
        for (const Clock::time_point &t : heard.finalTimes)
            if (t >= start && t < next)
                last = t;
        // With speech ending at 2000 ms, finals at 900 and 2350 ms give 350 ms; a single final at
        // 1900 ms gives 0.
        if (last)
            latencies.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(*last - end).count()));
    }
    return latencies;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // An even count averages the middle two: 300, 500, 900 and 1000 give 700.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir work;

    // The clips: the recordings with their reference, and the synthetic sentences.
    std::vector<Clip> recordings, synthetic;
    QFile transcription(librivox + "transcription");
    if (!transcription.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "pocketsphinx-testdata is not installed\n");
        return 1;
    }
    // A line has the form "<s> words </s> (name)", and the name leads to the recording beside it.
    for (const QByteArray &line : transcription.readAll().split('\n')) {
        const qsizetype open = line.lastIndexOf('(');
        if (open < 0)
            continue;
        const QString name = QString::fromUtf8(line.mid(open + 1)).remove(')').trimmed();
        QString reference = QString::fromUtf8(line.left(open)).remove("<s>").remove("</s>").simplified();
        const std::vector<int16_t> samples = readWav(librivox + name + ".wav");
        recordings.push_back({name, reference, samples, speechEnd(samples)});
    }
    int index = 0;
    for (const char *sentence : sentences) {
        const QString raw = work.filePath("raw.wav"), name = QStringLiteral("espeak-%1").arg(++index);
        // The conversion gives the 16 kHz, mono, 16-bit form that the query announces. -D turns
        // off sox's random dithering, so the samples do not vary from run to run on its account.
        if (!run("espeak-ng", {"-v", "en-us", "-w", raw, sentence}) ||
            !run("sox", {"-D", raw, "-r", "16000", "-c", "1", "-b", "16", work.filePath(name + ".wav")})) {
            std::fprintf(stderr, "espeak-ng or sox failed\n");
            return 1;
        }
        const std::vector<int16_t> samples = readWav(work.filePath(name + ".wav"));
        synthetic.push_back({name, sentence, samples, speechEnd(samples)});
    }

    Server server(QStringLiteral("0-3"));
    if (server.session.isEmpty()) {
        std::fprintf(stderr, "tovrin-server did not start in local mode\n");
        return 1;
    }

    // One stream loads the first decoder: the memory of a server with its model loaded.
    stream(server.process->port(), server.token(), recordings.front().samples, false);
    // Has to be read before the concurrent streams run, because the memory per further stream is
    // the growth from this value.
    const int64_t oneDecoder = server.residentKiB();

    // Word error rates: streamed (fast) and batch, on the same files.
    std::printf("Word error rate (errors / reference words): the stream, pocketsphinx_batch on the same audio with\n"
                "the server's search settings, and with the library's defaults\n");
    std::printf("%-12s %-6s %8s %8s %9s %6s\n", "set", "noise", "stream", "batch", "defaults", "words");
    // An SNR of 0 stands for the clean set: no noise is added unless the value is above 0.
    for (const auto &[label, clips] : {std::pair{"LibriVox", &recordings}, std::pair{"espeak-ng", &synthetic}}) {
        for (const auto &[noiseLabel, snr] :
             {std::pair{"clean", 0.0}, std::pair{"25 dB", 25.0}, std::pair{"15 dB", 15.0}}) {
            // A folder for each set and noise level, such as "LibriVox-25", keeps the decoder's
            // list and hypothesis files of one row away from those of another.
            const QString folder = work.filePath(QStringLiteral("%1-%2").arg(label).arg(int(snr)));
            QDir().mkpath(folder);
            QStringList names;
            int streamErrors = 0, batchErrors = 0, defaultErrors = 0, words = 0;
            std::vector<std::pair<QString, QString>> streamed;
            // Starts again at 1 for each noise level, so a clip gets the same random sequence at
            // 25 dB and at 15 dB, only louder.
            unsigned seed = 1;
            for (const Clip &clip : *clips) {
                const std::vector<int16_t> audio = snr > 0 ? withNoise(clip.samples, snr, seed++) : clip.samples;
                writeWav(folder + "/" + clip.name + ".wav", audio);
                names << clip.name;
                // A second of silence after the clip, as a pause in a conversation.
                std::vector<int16_t> padded = audio;
                // Needed because a fast stream sends no silence of its own. The WAV file for the
                // batch decoder is written without it.
                padded.resize(padded.size() + 16000, 0);
                const Heard heard = stream(server.process->port(), server.token(), padded, false);
                streamErrors += WordErrorRate::errors(clip.reference, QString::fromStdString(heard.finals));
                words += int(WordErrorRate::words(clip.reference).size());
            }
            // Both runs write the same hypothesis file, so the first result has to be read into
            // its map before the second run starts.
            const auto hypotheses = batch(folder, names, true), defaults = batch(folder, names, false);
            // A clip without a hypothesis is scored against an empty text instead of being left
            // out, so all three columns share the same word count.
            auto found = [](const std::map<QString, QString> &map, const QString &name) {
                return map.count(name) ? map.at(name) : QString();
            };
            for (const Clip &clip : *clips) {
                batchErrors += WordErrorRate::errors(clip.reference, found(hypotheses, clip.name));
                defaultErrors += WordErrorRate::errors(clip.reference, found(defaults, clip.name));
            }
            // Errors are pooled before dividing, so long clips weigh more: 1 error in 5 words and
            // 1 in 15 give 10%, not the mean of the two rates.
            std::printf("%-12s %-6s %7.1f%% %7.1f%% %8.1f%% %6d\n", label, noiseLabel, 100.0 * streamErrors / words,
                        100.0 * batchErrors / words, 100.0 * defaultErrors / words, words);
            // Shows each row as soon as it is ready, even when the output goes to a pipe or a
            // file.
            std::fflush(stdout);
        }
    }

    // One real-time stream at a time: end-of-speech to final, CPU per stream, memory.
    std::vector<double> latencies;
    double cpuStreams = 0, wallStreams = 0;
    // Points into the two clip vectors, which must not grow from here on.
    std::vector<const Clip *> all;
    for (const Clip &clip : recordings)
        all.push_back(&clip);
    for (const Clip &clip : synthetic)
        all.push_back(&clip);
    for (const Clip *clip : all) {
        // Both intervals also take in the token request, the handshake and the two silent seconds
        // at the end, so the CPU share is an average over the whole life of a stream.
        const double cpuBefore = server.cpuSeconds();
        const auto wallBefore = Clock::now();
        const Heard heard = stream(server.process->port(), server.token(), clip->samples, true, {1, clip->speechEnd});
        cpuStreams += server.cpuSeconds() - cpuBefore;
        wallStreams += std::chrono::duration<double>(Clock::now() - wallBefore).count();
        for (double ms : finalLatencies(heard))
            latencies.push_back(ms);
    }
    std::printf("\nOne real-time stream at a time (%zu clips)\n", all.size());
    // The clip count here can be lower than the one above, as clips without a final give no
    // latency.
    std::printf("  end of speech to final: median %.0f ms, worst %.0f ms (%zu clips)\n", median(latencies),
                latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()), latencies.size());
    std::printf("  server CPU per live stream: %.3f of a core\n", cpuStreams / wallStreams);
    std::printf("  server RSS with the model loaded (one decoder): %.1f MB\n", double(oneDecoder) / 1024.0);

    // Eight at once, in real time, on the 4 cores the server is pinned to.
    constexpr int concurrent = 8;
    std::vector<std::thread> threads;
    // Sized before the threads start: each writes only its own element, so no lock is needed and
    // nothing is moved in memory.
    std::vector<Heard> results(concurrent);
    std::vector<std::string> tokens;
    // Fetched before the clocks are read, so that these requests stay out of the measured CPU and
    // wall time.
    for (int i = 0; i < concurrent; ++i)
        tokens.push_back(server.token());
    const double cpuBefore = server.cpuSeconds();
    const auto wallBefore = Clock::now();
    for (int i = 0; i < concurrent; ++i) {
        // `i` is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, i] {
            // Each stream speaks three clips in a row.
            std::vector<int16_t> audio;
            std::vector<size_t> ends;
            for (int k = 0; k < 3; ++k) {
                // Stream 0 takes clips 0 to 2, stream 1 takes 3 to 5, and so on, starting over
                // when the clips run out.
                const Clip *clip = all[size_t(i * 3 + k) % all.size()];
                // The marks are computed before the clip is appended, while audio.size() is still
                // its starting offset.
                ends.push_back(audio.size() + 1);
                ends.push_back(audio.size() + clip->speechEnd);
                audio.insert(audio.end(), clip->samples.begin(), clip->samples.end());
                // 24000 samples are 1.5 s of pause. After a first clip of 32000 samples the second
                // starts at 56000, so its start mark is 56001.
                audio.resize(audio.size() + 24000, 0);
            }
            results[size_t(i)] = stream(server.process->port(), tokens[size_t(i)], audio, true, ends);
        });
    }
    // The results and the final CPU reading are valid only once all the streams have ended.
    for (std::thread &t : threads)
        t.join();
    const double cpu = server.cpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    double latest = 0;
    int finals = 0;
    std::vector<double> concurrentLatencies;
    for (const Heard &heard : results) {
        // Counts all finals, while finalLatencies() gives at most one value per clip, so the two
        // numbers can differ.
        finals += int(heard.finalTimes.size());
        for (double ms : finalLatencies(heard)) {
            concurrentLatencies.push_back(ms);
            latest = std::max(latest, ms);
        }
    }
    std::printf("\n%d concurrent real-time streams (3 clips each), server pinned to 4 cores\n", concurrent);
    std::printf("  finals: %d; end of speech to final: median %.0f ms, latest %.0f ms (%zu of %d clips)\n", finals,
                median(concurrentLatencies), latest, concurrentLatencies.size(), concurrent * 3);
    // For example, 12 s of CPU over 20 s of wall time is 0.6 of a core, or 0.075 for each of the
    // eight streams.
    std::printf("  server CPU per live stream: %.3f of a core\n", cpu / wall / concurrent);
    const int64_t allDecoders = server.residentKiB();
    // The first decoder is already in the earlier reading, so the growth is shared among seven:
    // from 100 MB to 800 MB would be 100 MB each.
    std::printf("  server RSS with %d decoders: %.1f MB, %.1f MB for each stream beyond the first\n", concurrent,
                double(allDecoders) / 1024.0, double(allDecoders - oneDecoder) / 1024.0 / (concurrent - 1));
    return 0;
}
