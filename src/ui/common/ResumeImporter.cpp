#include "ui/common/ResumeImporter.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QPdfDocument>
#include <QPromise>
#include <QStringDecoder>
#include <QWindow>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>

namespace {

std::optional<QString> pdfText(const QString &path)
{
    QPdfDocument document;
    if (document.load(path) != QPdfDocument::Error::None)
        return std::nullopt;
    QString text;
    for (int page = 0; page < document.pageCount(); ++page) {
        if (page > 0)
            text += QLatin1Char('\n');
        text += document.getAllText(page).text();
    }
    return text.trimmed();
}

std::optional<QString> utf8Text(QFile &file)
{
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

std::optional<QString> ResumeImporter::text(const QString &path)
{
    // Regular files only: reading a FIFO or a device could block for ever, a directory or a
    // dangling link has nothing to read. QFileInfo follows links, so a link to a file counts.
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile())
        return std::nullopt;
    const bool isPdf = info.suffix().compare(QLatin1String("pdf"), Qt::CaseInsensitive) == 0;

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.isSequential())
        return std::nullopt;
    // The size is taken from the open file, so a file swapped after the check above still counts.
    if (file.size() > (isPdf ? maxPdfFileBytes : maxTextFileBytes))
        return std::nullopt;
    if (isPdf) {
        file.close();
        return pdfText(path);
    }
    return utf8Text(file);
}

std::optional<QString> ResumeImporter::text(const QUrl &url)
{
    if (!url.isLocalFile())
        return std::nullopt;
    return text(url.toLocalFile());
}

QFuture<std::optional<QString>> ResumeImporter::textInBackground(const QUrl &url)
{
    return QtConcurrent::run([url] { return text(url); });
}

QFuture<std::optional<QString>> ResumeImporter::pickFile(QWindow *parent)
{
    auto promise = std::make_shared<QPromise<std::optional<QString>>>();
    promise->start();
    QFuture<std::optional<QString>> future = promise->future();

    auto *dialog = new QFileDialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setMimeTypeFilters(
        {QStringLiteral("application/pdf"), QStringLiteral("text/plain"), QStringLiteral("text/markdown")});
    // Neither the portal nor Qt's own chooser has a separate message line; the title carries it.
    dialog->setWindowTitle(QStringLiteral("Choose your resume (PDF or text)"));
    // Never under the overlay, which is always on top (with no parent window to stay in front of).
    dialog->setWindowFlag(Qt::WindowStaysOnTopHint);

    auto settled = std::make_shared<bool>(false);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, promise, settled](int result) {
        if (*settled)
            return;
        *settled = true;
        const QList<QUrl> chosen = dialog->selectedUrls();
        if (result != QDialog::Accepted || chosen.isEmpty()) {
            promise->addResult(std::nullopt);
            promise->finish();
            return;
        }
        textInBackground(chosen.first()).then([promise](const std::optional<QString> &text) {
            promise->addResult(text);
            promise->finish();
        });
    });
    // A dialog destroyed unanswered (the application quitting) still settles the future.
    QObject::connect(dialog, &QObject::destroyed, [promise, settled] {
        if (*settled)
            return;
        *settled = true;
        promise->addResult(std::nullopt);
        promise->finish();
    });

    dialog->open(); // modal; returns at once
    if (parent && dialog->windowHandle())
        dialog->windowHandle()->setTransientParent(parent);
    dialog->raise();
    dialog->activateWindow();
    return future;
}
