#include "app/CLI.h"

#include "audio/AudioFileReader.h"
#include "audio/PCMConverter.h"
#include "backend/BackendClient.h"
#include "session/AppSettings.h"
#include "session/Language.h"
#include "speech/DeepgramStream.h"

#include <QMutex>
#include <QPromise>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr auto startDelay = 1500ms;
constexpr auto chunkPause = 50ms;
constexpr auto finalWait = 3000ms;
constexpr int silenceChunks = 20;
// Larger read buffers than this (absurd rate × channel counts) are not attempted.
constexpr size_t maxChunkSamples = size_t(64) * 1024 * 1024;

// Whole lines to standard output, one at a time, from any thread. Once closed it prints nothing,
// so no line can follow the run's end.
class LinePrinter {
public:
    void print(const QByteArray &line, bool thenClose = false)
    {
        QMutexLocker locker(&m_mutex);
        if (m_closed)
            return;
        const QByteArray whole = line + '\n';
        std::fwrite(whole.constData(), 1, size_t(whole.size()), stdout);
        std::fflush(stdout);
        m_closed = thenClose;
    }

    void close()
    {
        QMutexLocker locker(&m_mutex);
        m_closed = true;
    }

private:
    QMutex m_mutex;
    bool m_closed = false;
};

// One run of the speech test mode, driven by timers on the thread that started it.
class SpeechTestRun : public QObject {
public:
    explicit SpeechTestRun(std::unique_ptr<AudioFileReader> file)
        : m_file(std::move(file)), m_format(m_file->format()), m_chunkFrames(quint32(m_format.sampleRate / 10)),
          m_printer(std::make_shared<LinePrinter>()),
          m_stream(std::make_unique<DeepgramStream>(QStringLiteral("test"),
                                                    [] { return BackendClient::shared().speechToken(); }))
    {
        m_stream->setLanguage(Language::interview(AppSettings::shared().interviewLanguage()).code);
        m_promise.start();
    }

    QFuture<Result<void>> future() { return m_promise.future(); }

    void begin()
    {
        m_stream->onEvent = [printer = m_printer, run = this](const DeepgramStream::Event &event) {
            using Kind = DeepgramStream::Event::Kind;
            switch (event.kind) {
            case Kind::Connected:
                printer->print("[connected]");
                break;
            case Kind::Interim:
                break;
            case Kind::Final:
                if (!event.text.isEmpty())
                    printer->print((event.speechFinal ? "FINAL: " : "final: ") + event.text.toUtf8());
                break;
            case Kind::UtteranceEnd:
                printer->print("[utterance end]");
                break;
            case Kind::LanguageUnavailable:
                printer->print("[language] the recogniser has no " + event.text.toUtf8() + "; listening in " +
                               DeepgramStream::defaultLanguage);
                break;
            case Kind::Failed:
                // The run ends at the first failure; it does not wait for the stream to reconnect.
                printer->print("[error] " + event.text.toUtf8(), true);
                QMetaObject::invokeMethod(
                    run, [run] { run->finish(); }, Qt::QueuedConnection);
                break;
            }
        };
        m_stream->start();
        QTimer::singleShot(startDelay, this, [this] { sendFileChunk(); });
    }

private:
    void sendFileChunk()
    {
        if (m_finished)
            return;
        if (m_file->atEnd() || !allocateBuffer()) {
            sendSilence(silenceChunks);
            return;
        }
        const qint64 frames = m_file->read(m_buffer.data(), m_chunkFrames);
        // A read that delivers nothing ends the file, even one that failed without moving on.
        if (frames <= 0) {
            sendSilence(silenceChunks);
            return;
        }
        if (const std::optional<QByteArray> chunk = m_converter.convert(m_format, m_buffer.data(), quint32(frames)))
            m_stream->send(*chunk);
        QTimer::singleShot(chunkPause, this, [this] { sendFileChunk(); });
    }

    bool allocateBuffer()
    {
        if (!m_buffer.empty())
            return true;
        const size_t samples = size_t(m_chunkFrames) * size_t(std::max(m_format.channels, 0));
        if (samples == 0 || samples > maxChunkSamples)
            return false;
        m_buffer.resize(samples);
        return true;
    }

    void sendSilence(int remaining)
    {
        if (m_finished)
            return;
        if (remaining == 0) {
            QTimer::singleShot(finalWait, this, [this] { finish(); });
            return;
        }
        m_stream->send(m_silence);
        QTimer::singleShot(chunkPause, this, [this, remaining] { sendSilence(remaining - 1); });
    }

    // Reached by the end of the final wait or by a failure, whichever comes first; once.
    void finish()
    {
        if (m_finished)
            return;
        m_finished = true;
        m_printer->close();
        m_stream->stop();
        // Joins the stream's thread: nothing of the stream runs once the caller hears the result.
        m_stream.reset();
        m_promise.addResult(Result<void>());
        m_promise.finish();
        deleteLater();
    }

    const std::unique_ptr<AudioFileReader> m_file;
    const AudioFormat m_format;
    const quint32 m_chunkFrames;
    const QByteArray m_silence = QByteArray(int(PCMConverter::bytesPerSecond / 10), '\0');
    std::shared_ptr<LinePrinter> m_printer;
    std::unique_ptr<DeepgramStream> m_stream;
    PCMConverter m_converter;
    std::vector<float> m_buffer;
    QPromise<Result<void>> m_promise;
    bool m_finished = false;
};

} // namespace

QFuture<Result<void>> CLI::testSTT(const QString &path)
{
    Result<std::unique_ptr<AudioFileReader>> file = AudioFileReader::open(path);
    if (!file)
        return QtFuture::makeReadyFuture(Result<void>(file.error()));
    auto *run = new SpeechTestRun(std::move(file.value()));
    QFuture<Result<void>> future = run->future();
    run->begin();
    return future;
}
