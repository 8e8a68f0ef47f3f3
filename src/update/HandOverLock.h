#pragma once

#include <string>

// The lock a hand-over (HandOver.h) holds on the folder around the installed bundle from its start
// to its end. The tidying at start (Updater::recoverInterruptedInstall) takes it without waiting
// and leaves everything alone when it can't: the copy a hand-over starts runs that tidying before
// it confirms, and must not remove the old copy or the staging folder the hand-over may still need
// to put back. An flock on the folder, so it ends with its holder however that ends (a kill too).
// Not shared between threads; the descriptor is not inherited by started programs.
class HandOverLock {
public:
    // Takes the lock on `folder`; `wait`: blocks while another holder has it.
    HandOverLock(const std::string &folder, bool wait);
    ~HandOverLock();
    HandOverLock(const HandOverLock &) = delete;
    HandOverLock &operator=(const HandOverLock &) = delete;

    // False when another process holds it (or the folder can't be opened).
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};
