#include "app/CLI.h"

#include "backend/BackendClient.h"
#include "session/AppSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPromise>
#include <QStringDecoder>

#include <cstdio>
#include <memory>

namespace {

const QString answerFlag = QStringLiteral("--test-answer");
const QString speechFlag = QStringLiteral("--test-stt");

void writeOut(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// The resume file named by TOVRIN_RESUME, when it can be read as text.
std::optional<QString> resumeFromEnvironment()
{
    if (!qEnvironmentVariableIsSet("TOVRIN_RESUME"))
        return std::nullopt;
    QFile file(qEnvironmentVariable("TOVRIN_RESUME"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes);
    if (utf8.hasError())
        return std::nullopt;
    return text;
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
    BackendClient::AnswerRequest request{
        question,
        {},
        resumeFromEnvironment().value_or(settings.resume()),
        settings.jobDescription(),
        settings.extraInstructions(),
    };

    struct Run {
        QPromise<Result<void>> promise;
        QElapsedTimer clock;
        double firstText = 0;
        bool gotPiece = false;
        std::unique_ptr<AnswerStream> stream;
    };
    auto run = std::make_shared<Run>();
    run->promise.start();
    QFuture<Result<void>> future = run->promise.future();

    run->clock.start();
    run->stream = BackendClient::shared().answer(request);
    AnswerStream *stream = run->stream.get();

    // The stream may not be deleted while it is emitting: hand it to the event loop instead.
    auto end = [run](Result<void> result) {
        run->stream.release()->deleteLater();
        run->promise.addResult(std::move(result));
        run->promise.finish();
    };
    QObject::connect(stream, &AnswerStream::piece, stream, [run](const QString &text) {
        if (!run->gotPiece) {
            run->gotPiece = true;
            run->firstText = double(run->clock.nsecsElapsed()) / 1e9;
        }
        writeOut(text.toUtf8());
    });
    QObject::connect(stream, &AnswerStream::finished, stream, [run, end] {
        const double done = double(run->clock.nsecsElapsed()) / 1e9;
        writeOut(QStringLiteral("\n\n[first text after %1s, done after %2s]\n")
                     .arg(run->firstText, 0, 'f', 2)
                     .arg(done, 0, 'f', 2)
                     .toUtf8());
        end({});
    });
    QObject::connect(stream, &AnswerStream::failed, stream, [end](const BackendError &error) { end(error); });
    return future;
}
