#pragma once

#include "common/Result.h"
#include "update/Release.h"

#include <QFuture>
#include <QObject>
#include <QString>

#include <functional>

class QNetworkAccessManager;
class QTimer;

// Keeps the installed copy current from the release manifest on the product server: a check at
// launch and once a day, an offer when a newer version exists, and an install that never leaves
// a half-replaced copy. It shows nothing itself: what the user should see comes out as signals
// and futures, and the application decides how to show it. Main thread only.
class Updater : public QObject {
    Q_OBJECT

public:
    // What the updater needs from the running application. Production's are production();
    // tests hand in a stand-in process and a fixture bundle.
    struct Dependencies {
        // The running executable (production: /proc/self/exe). Only when it is the bin/tovrin of a
        // marked bundle (update/Bundle.h) is an update offered and installed.
        std::function<QString()> executable;
        // The process the install script waits for before it swaps the bundles.
        std::function<qint64()> processId;
        // Ends the application through its normal termination; the script then swaps.
        std::function<void()> quit;
        // A minisign public key (its base64 line). When set, a release must carry a valid signature
        // whose trusted comment is "Tovrin <version>".
        QString publicKey;
        // The program run as `--hand-over` (HandOver.h). Empty (production): the new copy's own
        // bin/tovrin, which has just passed its check. Then the hand-over runs from none of the
        // files it removes once the update took over (on a FUSE folder, removing a program that
        // runs leaves a hidden file behind).
        QString handOverProgram;
        // Where a hand-over that went wrong leaves its text for the next start.
        QString noticeFile;
        // How long the new copy has to confirm that it started before the old one is put back.
        int confirmTimeoutMs = 30000;

        static Dependencies production();
    };

    explicit Updater(Dependencies dependencies, QObject *parent = nullptr);
    ~Updater() override;

    // Once, at launch: reports what the last hand-over left (handOverReported), checks now and
    // then every day.
    void startChecking();
    // Starts a check and returns at once. Only a check by hand reports "no update" and failures
    // (checkAnswered); either kind offers a newer release (updateAvailable).
    Q_INVOKABLE void check(bool userInitiated);

    // What "Install Update" starts: download beside the installed bundle, check the digest (and
    // the signature when the build has a key), unpack, check that the new copy starts, hand over
    // to the hand-over process and quit. Only a newer version than the running one installs.
    // A copy that can't replace itself (Bundle::replaceable) fails at once with the reason.
    // Resolves with the failure shown under "Update failed", or with success once the script
    // runs and the application was asked to quit. A failed install leaves nothing behind.
    QFuture<Result<void>> install(const Release &release);

    // True when `a` is a higher dot-separated version than `b`.
    static bool isNewer(const QString &a, const QString &b);

    // Call once at start, before anything else: finishes an update that was cut off. Started from
    // a backup whose installed path is missing (two renames cut off between them), it moves itself
    // back there; beside a complete installed copy it removes the backup and staging folders left.
    // Nothing while a hand-over is at work (HandOverLock.h). When the old copy had to be put back,
    // or a newer copy was still staged (the update stopped before it took over), it leaves that in
    // `noticeFile` for startChecking() to report, unless the hand-over left a notice of its own.
    // Production's form: the running executable's bundle and production's notice file.
    static void recoverInterruptedInstall();
    static void recoverInterruptedInstall(const QString &bundlePath, const QString &noticeFile);

Q_SIGNALS:
    // A release newer than the running copy; install() takes it when the user accepts.
    void updateAvailable(const Release &release);
    // What a check by hand found when it offers nothing: a headline ("You're up to date",
    // "Couldn't check for updates") and the sentence under it.
    void checkAnswered(const QString &text, const QString &details);
    // While install() downloads: bytes received and in all (-1 while unknown).
    void installProgress(qint64 received, qint64 total);
    // At launch, what went wrong in the last update after this process handed over ("The update
    // to Tovrin X couldn't start, so Tovrin kept version Y.").
    void handOverReported(const QString &text);

private:
    Dependencies m_dependencies;
    QNetworkAccessManager *m_network;
    QTimer *m_timer = nullptr;
};
