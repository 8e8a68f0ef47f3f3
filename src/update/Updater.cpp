#include "update/Updater.h"

#include "backend/Config.h"
#include "backend/EndpointURL.h"
#include "backend/TransferError.h"
#include "common/LogCategories.h"
#include "update/ArchiveListing.h"
#include "update/Bundle.h"
#include "update/HandOver.h"
#include "update/HandOverLock.h"
#include "update/InstallPlan.h"
#include "update/ReleaseSignature.h"
#include "UpdatePublicKey.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QPromise>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <memory>

#include <optional>

namespace {

constexpr int checkIntervalMs = 86400 * 1000;
constexpr int requestTimeoutMs = 60 * 1000;
// The new copy's check loads its QML once; a slow disk gets a generous bound.
constexpr int checkTimeoutMs = 120 * 1000;

QUrl manifestURL()
{
    return EndpointURL::of(QStringLiteral("/releases/latest.json"));
}

// SHA-256 through OpenSSL, fed as the download arrives: with the CPU's SHA instructions it keeps up
// with a loopback transfer, where a portable implementation takes longer than the download.
class Sha256 {
public:
    Sha256() : m_context(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr); }
    void addData(const QByteArray &bytes)
    {
        EVP_DigestUpdate(m_context.get(), bytes.constData(), size_t(bytes.size()));
    }
    // Lower-case hexadecimal, two digits per byte.
    QString hex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(m_context.get(), digest, &size);
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(size)).toHex());
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> m_context;
};

// One installation from download to hand-over. Owned by the updater; deletes itself when done.
class InstallRun : public QObject {
public:
    InstallRun(const Updater::Dependencies &dependencies, Release release, QNetworkAccessManager *network,
               QObject *parent)
        : QObject(parent), m_dependencies(dependencies), m_release(std::move(release)), m_network(network)
    {
        m_promise.start();
    }

    QFuture<Result<void>> future() { return m_promise.future(); }

    void start()
    {
        const QUrl link(m_release.zip, QUrl::StrictMode);
        const QUrl source = Config::serverURL().resolved(link);
        if (m_release.zip.isEmpty() || !link.isValid() || !source.isValid() || source.scheme().isEmpty())
            return fail(BackendError::server(QStringLiteral("Bad update link.")));

        const Result<QString> installed = Bundle::replaceable(m_dependencies.executable());
        if (!installed)
            return fail(installed.error());
        if (!Updater::isNewer(m_release.version, Config::appVersion()))
            return fail(BackendError::server(
                QStringLiteral("Tovrin %1 is not newer than this copy (%2), so it was not installed.")
                    .arg(m_release.version, Config::appVersion())));
        m_plan = InstallPlan::make(installed.value(), QUuid::createUuid());

        if (::mkdir(QFile::encodeName(m_plan.staging).constData(), 0755) != 0)
            return fail(BackendError::other(qt_error_string(errno)));
        m_madeStaging = true;
        m_archive.setFileName(m_plan.archive);
        if (!m_archive.open(QIODevice::WriteOnly))
            return fail(BackendError::other(m_archive.errorString()));

        QNetworkRequest request(source);
        request.setTransferTimeout(requestTimeoutMs);
        m_reply = m_network->get(request);
        connect(m_reply, &QNetworkReply::readyRead, this, &InstallRun::store);
        connect(m_reply, &QNetworkReply::finished, this, &InstallRun::downloaded);
        connect(m_reply, &QNetworkReply::downloadProgress, qobject_cast<Updater *>(parent()), &Updater::installProgress);
    }

private:
    void fail(const BackendError &error)
    {
        qCWarning(lcUpdate).noquote() << "update not installed:" << error.errorDescription();
        if (m_reply) {
            m_reply->disconnect(this);
            m_reply->abort();
            m_reply->deleteLater();
            m_reply = nullptr;
        }
        m_archive.close();
        if (m_madeStaging)
            QDir(m_plan.staging).removeRecursively();
        finish(error);
    }

    void finish(const Result<void> &result)
    {
        m_promise.addResult(result);
        m_promise.finish();
        deleteLater();
    }

    // Writes what has arrived and hashes it on the way, so the digest is ready with the last byte.
    void store()
    {
        const QByteArray piece = m_reply->readAll();
        m_digest.addData(piece);
        if (m_archive.write(piece) != piece.size())
            fail(BackendError::other(m_archive.errorString()));
    }

    void downloaded()
    {
        store();
        if (!m_reply)
            return;
        const auto error = m_reply->error();
        const QString description = m_reply->errorString();
        m_reply->deleteLater();
        m_reply = nullptr;
        if (TransferError::isTransport(error))
            return fail(BackendError::other(description));
        if (!m_archive.flush())
            return fail(BackendError::other(m_archive.errorString()));
        m_archive.close();

        if (m_digest.hex() != m_release.sha256.toLower())
            return fail(BackendError::server(QStringLiteral("The download was damaged. Try again later.")));
        if (!m_dependencies.publicKey.isEmpty() && !signatureHolds())
            return fail(BackendError::server(QStringLiteral("The update's signature is not valid.")));

        unpack();
    }

    bool signatureHolds()
    {
        if (!m_release.signature)
            return false;
        QFile file(m_plan.archive);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const qint64 size = file.size();
        const uchar *bytes = size > 0 ? file.map(0, size) : nullptr;
        if (size > 0 && !bytes)
            return false;
        const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char *>(bytes), size);
        // The trusted comment is signed too: it must name the version the manifest promises, so an
        // old archive, validly signed, can't come back under a newer manifest.
        return ReleaseSignature::verifiedComment(m_dependencies.publicKey, *m_release.signature, data) ==
               QLatin1String("Tovrin ") + m_release.version;
    }

    // On a worker thread: libarchive checks each entry as it writes it, in the staging folder.
    void unpack()
    {
        auto *watcher = new QFutureWatcher<Result<void>>(this);
        connect(watcher, &QFutureWatcher<Result<void>>::finished, this, [this, watcher] {
            const Result<void> result = watcher->result();
            if (!result)
                return fail(result.error());
            unpacked();
        });
        watcher->setFuture(QtConcurrent::run(ArchiveListing::unpack, m_plan.archive, m_plan.staging));
    }

    void unpacked()
    {
        const QFileInfo bundle(m_plan.newBundle);
        const QFileInfo executable(m_plan.newBundle + QLatin1String("/bin/tovrin"));
        if (!bundle.isDir() || bundle.isSymLink() || !executable.isFile() || !executable.isExecutable())
            return fail(BackendError::server(QStringLiteral("The update was incomplete.")));
        // The archive's own marker must name the version the manifest promised: an old archive
        // under a newer manifest would otherwise install, and the restarted copy offer it again.
        if (Bundle::markedVersion(m_plan.newBundle) != m_release.version)
            return fail(BackendError::server(
                QStringLiteral("The update's contents are not Tovrin %1, so it was not installed.").arg(m_release.version)));
        checkNewCopy();
    }

    // The new copy proves it runs here (its libraries, QML modules and plugins load, offscreen)
    // before the old one goes.
    void checkNewCopy()
    {
        m_check = new QProcess(this);
        m_check->setProgram(m_plan.newBundle + QLatin1String("/bin/tovrin"));
        m_check->setArguments({QStringLiteral("--check")});
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.remove(QString::fromLatin1(HandOver::confirmVariable));
        m_check->setProcessEnvironment(environment);
        m_check->setWorkingDirectory(QStringLiteral("/"));
        m_check->setStandardInputFile(QProcess::nullDevice());
        m_check->setStandardOutputFile(QProcess::nullDevice());
        m_check->setStandardErrorFile(QProcess::nullDevice());
        const auto failed = [this] {
            fail(BackendError::server(QStringLiteral("Tovrin %1 couldn't start on this computer, so Tovrin kept version %2.")
                                          .arg(m_release.version, Config::appVersion())));
        };
        connect(m_check, &QProcess::errorOccurred, this, [this, failed](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                failed();
            else if (error == QProcess::Timedout)
                m_check->kill();
        });
        connect(m_check, &QProcess::finished, this, [this, failed](int exitCode, QProcess::ExitStatus status) {
            m_timeout.stop();
            if (status != QProcess::NormalExit || exitCode != 0)
                return failed();
            handOver();
        });
        m_timeout.setSingleShot(true);
        connect(&m_timeout, &QTimer::timeout, m_check, &QProcess::kill);
        m_timeout.start(checkTimeoutMs);
        m_check->start();
    }

    void handOver()
    {
        HandOver::Request request;
        request.processId = m_dependencies.processId();
        request.installed = m_plan.installed;
        request.staged = m_plan.newBundle;
        request.staging = m_plan.staging;
        request.noticeFile = m_dependencies.noticeFile;
        request.newVersion = m_release.version;
        request.oldVersion = Config::appVersion();
        request.confirmTimeoutMs = m_dependencies.confirmTimeoutMs;
        QProcess helper;
        helper.setProgram(m_dependencies.handOverProgram.isEmpty() ? m_plan.newBundle + QLatin1String("/bin/tovrin")
                                                                   : m_dependencies.handOverProgram);
        helper.setArguments(request.arguments());
        helper.setWorkingDirectory(QStringLiteral("/"));
        helper.setStandardInputFile(QProcess::nullDevice());
        helper.setStandardOutputFile(QProcess::nullDevice());
        helper.setStandardErrorFile(QProcess::nullDevice());
        if (!helper.startDetached())
            return fail(BackendError::other(helper.errorString()));
        finish({});
        m_dependencies.quit();
    }

    Updater::Dependencies m_dependencies;
    Release m_release;
    QNetworkAccessManager *m_network;
    QPromise<Result<void>> m_promise;
    InstallPlan m_plan;
    bool m_madeStaging = false;
    QFile m_archive;
    Sha256 m_digest;
    QNetworkReply *m_reply = nullptr;
    QProcess *m_check = nullptr;
    QTimer m_timeout;
};

// Dot-separated components; each an optionally signed decimal integer, anything else (letters,
// spaces, a suffix, overflow) counting as 0.
QList<qint64> versionComponents(const QString &version)
{
    QList<qint64> numbers;
    for (const QString &part : version.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        qsizetype i = 0;
        bool negative = false;
        if (part.at(0) == QLatin1Char('+') || part.at(0) == QLatin1Char('-')) {
            negative = part.at(0) == QLatin1Char('-');
            i = 1;
        }
        qint64 value = 0;
        bool valid = i < part.size();
        for (; valid && i < part.size(); ++i) {
            const char16_t c = part.at(i).unicode();
            if (c < u'0' || c > u'9' || __builtin_mul_overflow(value, 10, &value) ||
                __builtin_add_overflow(value, negative ? -(c - u'0') : (c - u'0'), &value))
                valid = false;
        }
        numbers.append(valid ? value : 0);
    }
    return numbers;
}

} // namespace

Updater::Dependencies Updater::Dependencies::production()
{
    return {
        [] { return QFile::symLinkTarget(QStringLiteral("/proc/self/exe")); },
        [] { return QCoreApplication::applicationPid(); },
        [] { QCoreApplication::quit(); },
        QString::fromUtf8(UpdatePublicKey::minisign),
        {}, // the new copy's program hands over
        QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
            QLatin1String("/update-notice.txt"),
    };
}

Updater::Updater(Dependencies dependencies, QObject *parent)
    : QObject(parent), m_dependencies(std::move(dependencies)), m_network(new QNetworkAccessManager(this))
{
}

Updater::~Updater() = default;

void Updater::startChecking()
{
    // What the last hand-over left to say, once.
    QFile notice(m_dependencies.noticeFile);
    if (!m_dependencies.noticeFile.isEmpty() && notice.open(QIODevice::ReadOnly)) {
        const QString text = QString::fromUtf8(notice.read(4096)).trimmed();
        notice.remove();
        if (!text.isEmpty())
            QTimer::singleShot(0, this, [this, text] { Q_EMIT handOverReported(text); });
    }
    QTimer::singleShot(0, this, [this] { check(false); });
    if (m_timer)
        return;
    m_timer = new QTimer(this);
    m_timer->setInterval(checkIntervalMs);
    connect(m_timer, &QTimer::timeout, this, [this] { check(false); });
    m_timer->start();
}

void Updater::check(bool userInitiated)
{
    // A copy that can't replace itself learns of updates only when the user asks.
    const Result<QString> replaceable = Bundle::replaceable(m_dependencies.executable());
    if (!replaceable && !userInitiated)
        return;
    const QString elsewhere = replaceable ? QString() : replaceable.error().errorDescription();
    QNetworkRequest request(manifestURL());
    request.setTransferTimeout(requestTimeoutMs);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    QNetworkReply *reply = m_network->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply, userInitiated, elsewhere] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        Result<Release> release =
            TransferError::isTransport(reply->error()) ? Result<Release>(BackendError::other(reply->errorString()))
            : status == 404 ? Result<Release>(BackendError::server(
                                  QStringLiteral("No release of Tovrin is published on this server.")))
                            : Release::decode(reply->readAll());
        if (!release) {
            qCInfo(lcUpdate).noquote() << "update check failed:" << release.error().errorDescription();
            if (userInitiated)
                Q_EMIT checkAnswered(QStringLiteral("Couldn't check for updates"), release.error().errorDescription());
            return;
        }
        const bool newer = isNewer(release.value().version, Config::appVersion());
        qCInfo(lcUpdate).noquote() << "latest release" << release.value().version << "running" << Config::appVersion();
        if (newer && elsewhere.isEmpty())
            Q_EMIT updateAvailable(release.value());
        else if (newer)
            Q_EMIT checkAnswered(QStringLiteral("Tovrin %1 is available").arg(release.value().version), elsewhere);
        else if (userInitiated)
            Q_EMIT checkAnswered(QStringLiteral("You're up to date"),
                                 QStringLiteral("Tovrin %1 is the latest version.").arg(Config::appVersion()) +
                                     (elsewhere.isEmpty() ? QString() : QLatin1String("\n\n") + elsewhere));
    });
}

QFuture<Result<void>> Updater::install(const Release &release)
{
    auto *run = new InstallRun(m_dependencies, release, m_network, this);
    QFuture<Result<void>> future = run->future();
    run->start();
    return future;
}

bool Updater::isNewer(const QString &a, const QString &b)
{
    const QList<qint64> left = versionComponents(a);
    const QList<qint64> right = versionComponents(b);
    for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
        const qint64 x = i < left.size() ? left[i] : 0;
        const qint64 y = i < right.size() ? right[i] : 0;
        if (x != y)
            return x > y;
    }
    return false;
}

namespace {

// What recoverInterruptedInstall() does; returns what the user should be told, or nothing.
QString recoveryOf(const QString &bundlePath)
{
    const auto present = [](const QString &path) {
        const QFileInfo info(path);
        return info.exists() || info.isSymLink();
    };
    // Only a marked bundle is ever moved or tidied around: never a prefix like ~/.local or a build tree.
    const std::optional<QString> running = Bundle::markedVersion(bundlePath);
    if (!running)
        return {};
    // A hand-over at work owns what lies beside the bundle (this may be the copy it just started).
    const HandOverLock lock(QFile::encodeName(QFileInfo(bundlePath).path()).toStdString(), false);
    if (!lock.held())
        return {};

    QString installed = InstallPlan::installedFromBackup(bundlePath);
    QString text;
    if (!installed.isEmpty()) {
        // Cut off between two renames: the old copy waits under its backup name.
        if (present(installed) || !QDir().rename(bundlePath, installed))
            return {};
        text = QStringLiteral("An update of Tovrin was cut off while it replaced the installed copy, so Tovrin put "
                              "version %1 back.")
                   .arg(*running);
    } else {
        installed = bundlePath;
    }

    const QFileInfo backup(InstallPlan::backupOf(installed));
    if (backup.isDir() && !backup.isSymLink())
        QDir(backup.filePath()).removeRecursively();
    const QDir folder = QFileInfo(installed).dir();
    for (const QFileInfo &left : folder.entryInfoList({QStringLiteral("tovrin-update-*")}, QDir::Dirs | QDir::Hidden)) {
        if (left.isSymLink())
            continue;
        // Still holding a newer copy: the hand-over stopped before that copy took over (or after
        // it was put back, before it could say so).
        const std::optional<QString> staged = Bundle::markedVersion(left.filePath() + QLatin1String("/Tovrin"));
        if (text.isEmpty() && staged && Updater::isNewer(*staged, *running))
            text = QStringLiteral("The update to Tovrin %1 was cut off before it could take over, so Tovrin kept "
                                  "version %2.")
                       .arg(*staged, *running);
        QDir(left.filePath()).removeRecursively();
    }
    return text;
}

} // namespace

void Updater::recoverInterruptedInstall()
{
    recoverInterruptedInstall(InstallPlan::bundleOf(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))),
                              Dependencies::production().noticeFile);
}

void Updater::recoverInterruptedInstall(const QString &bundlePath, const QString &noticeFile)
{
    const QString text = recoveryOf(bundlePath);
    // A notice the hand-over wrote itself says more; it stays.
    if (text.isEmpty() || noticeFile.isEmpty() || QFileInfo::exists(noticeFile))
        return;
    QDir().mkpath(QFileInfo(noticeFile).path());
    QSaveFile notice(noticeFile);
    if (notice.open(QIODevice::WriteOnly)) {
        notice.write(text.toUtf8());
        notice.commit();
    }
}
