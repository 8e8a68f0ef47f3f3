#pragma once

#include "app/AppDelegate.h"
#include "support/SessionHarness.h"

#include <QStringList>

#include <chrono>
#include <memory>

class HotKeys;

// An AppDelegate on a SessionHarness engine (real client and streams on the loopback peers).
// Signed in, or not, through the real Secret Service, so signing out really signs out. What the
// delegate tells the user is collected in `told`. The test calls start().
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
    std::unique_ptr<AppDelegate> delegate;
    QStringList told;
    int updateChecksStarted = 0;
    int updateChecksByHand = 0;

    AppDelegate &d() { return *delegate; }
    SessionHarness &h() { return *engine; }
};
