#pragma once

#include "app/AppDelegate.h"
#include "support/SessionHarness.h"
#include "update/Updater.h"

#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

class HotKeys;

// An AppDelegate on a SessionHarness engine (real client and streams on the loopback peers).
// Signed in, or not, through the real Secret Service, so signing out really signs out. What the
// delegate tells the user is collected in `told` (the texts) and `messages`; the notes file chooser
// answers `notesPath` at once; a real Updater, running
// as a marked bundle in a folder of the harness's own, checks the harness's loopback server. The
// test calls start().
class DelegateHarness {
public:
    struct Options {
        bool onboarded = true;
        bool signedIn = true;
        std::chrono::milliseconds trayWait{0};
        HotKeys *hotKeys = nullptr;
    };

    explicit DelegateHarness(Options options);
    ~DelegateHarness();

    std::unique_ptr<SessionHarness> engine;
    QTemporaryDir bundleFolder;
    std::unique_ptr<Updater> updater;
    std::unique_ptr<AppDelegate> delegate;
    QStringList told;
    QList<AppDelegate::Message> messages;
    // What the notes file chooser answers (empty: the user cancelled), and what it was offered.
    QString notesPath;
    QStringList notesOffered;

    AppDelegate &d() { return *delegate; }
    SessionHarness &h() { return *engine; }
};
