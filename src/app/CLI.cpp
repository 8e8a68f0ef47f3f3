#include "app/CLI.h"

#include "backend/BackendClient.h"
#include "common/RegularFile.h"
#include "session/AppSettings.h"
#include "session/Language.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPromise>
#include <QStringDecoder>

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

namespace {

const QString answerFlag = QStringLiteral("--test-answer");
const QString speechFlag = QStringLiteral("--test-stt");

void writeOut(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// Far beyond any resume, small enough to hold and send.
constexpr qint64 maxResumeBytes = 4 * 1024 * 1024;

// The resume file named by TOVRIN_RESUME: nothing when the variable is unset or the file can't be
// opened as a regular file or isn't UTF-8 (the stored resume is used then); an error when it is
// too large to be a resume.
Result<std::optional<QString>> resumeFromEnvironment()
{
    if (!qEnvironmentVariableIsSet("TOVRIN_RESUME"))
        return std::optional<QString>();
    const QString path = qEnvironmentVariable("TOVRIN_RESUME");
    const Result<int> fd = RegularFile::open(path);
    if (!fd)
        return std::optional<QString>();
    const Result<QByteArray> bytes = RegularFile::readAll(fd.value(), path, maxResumeBytes);
    if (!bytes)
        return bytes.error();
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes.value());
    if (utf8.hasError())
        return std::optional<QString>();
    return std::optional<QString>(std::move(text));
}

} // namespace

bool CLI::isTestModeRequest(const QStringList &arguments)
{
    return arguments.size() >= 3 && (arguments[1] == answerFlag || arguments[1] == speechFlag);
}

bool CLI::runIfRequested(const QStringList &arguments)
{
    if (!isTestModeRequest(arguments))
        return false;

    // Started from the event loop that the caller runs next; the test ends the loop with its status.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [arguments] {
            QFuture<Result<void>> test = arguments[1] == answerFlag
                                             ? testAnswer(arguments[2])
                                             : testSTT(QDir::current().absoluteFilePath(arguments[2]));
            test.then(QCoreApplication::instance(), [](const Result<void> &result) {
                if (result) {
                    QCoreApplication::exit(0);
                    return;
                }
                const QByteArray line = "error: " + result.error().errorDescription().toUtf8() + "\n";
                std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
                std::fflush(stderr);
                QCoreApplication::exit(1);
            });
        },
        Qt::QueuedConnection);
    return true;
}

QFuture<Result<void>> CLI::testAnswer(const QString &question)
{
    AppSettings &settings = AppSettings::shared();
    const Result<std::optional<QString>> resume = resumeFromEnvironment();
    if (!resume)
        return QtFuture::makeReadyFuture(Result<void>(resume.error()));
    BackendClient::AnswerRequest request{
        question,
        {},
        resume.value().value_or(settings.resume()),
        settings.jobDescription(),
        settings.extraInstructions(),
        Language::answerCode(settings.answerLanguage(), settings.interviewLanguage()),
    };

    struct Run {
        QPromise<Result<void>> promise;
        QElapsedTimer clock;
        double firstText = 0;
        bool gotPiece = false;
        std::unique_ptr<AnswerStream> stream;
        // After the first, pieces that arrived together go out in one write and one flush at the
        // next turn of the event loop: a write per piece costs more than the rest of the work on
        // a piece.
        QByteArray unwritten;
        bool writeQueued = false;

        void writeUnwritten()
        {
            writeQueued = false;
            if (!unwritten.isEmpty())
                writeOut(std::exchange(unwritten, {}));
        }
    };
    auto run = std::make_shared<Run>();
    run->promise.start();
    QFuture<Result<void>> future = run->promise.future();

    run->clock.start();
    run->stream = BackendClient::shared().answer(request);
    AnswerStream *stream = run->stream.get();

    // The stream may not be deleted while it is emitting: hand it to the event loop instead.
    auto end = [run](Result<void> result) {
        run->writeUnwritten();
        run->stream.release()->deleteLater();
        run->promise.addResult(std::move(result));
        run->promise.finish();
    };
    QObject::connect(stream, &AnswerStream::piece, stream, [run](const QString &text) {
        if (!run->gotPiece) {
            run->gotPiece = true;
            run->firstText = double(run->clock.nsecsElapsed()) / 1e9;
            // The first piece is what the user waits for: it goes out at once.
            writeOut(text.toUtf8());
            return;
        }
        run->unwritten += text.toUtf8();
        if (!std::exchange(run->writeQueued, true))
            QMetaObject::invokeMethod(
                run->stream.get(), [run] { run->writeUnwritten(); }, Qt::QueuedConnection);
    });
    QObject::connect(stream, &AnswerStream::finished, stream, [run, end] {
        const double done = double(run->clock.nsecsElapsed()) / 1e9;
        run->writeUnwritten();
        writeOut(QStringLiteral("\n\n[first text after %1s, done after %2s]\n")
                     .arg(run->firstText, 0, 'f', 2)
                     .arg(done, 0, 'f', 2)
                     .toUtf8());
        end({});
    });
    QObject::connect(stream, &AnswerStream::failed, stream, [end](const BackendError &error) { end(error); });
    return future;
}
