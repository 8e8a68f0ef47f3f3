#pragma once

#include <QString>
#include <QStringList>

// The last step of an update, run as its own process (`tovrin --hand-over …`, started detached by
// the updater) so it outlives the application it replaces. It waits for the application to end,
// swaps the staged and the installed bundle in one atomic exchange (two renames only where the
// file system refuses the exchange), starts the new copy and waits for it to confirm that it came
// up. Without a confirmation in time it stops the new copy, exchanges back and starts the old one.
// Whatever went wrong is written to the notice file, which the next start shows. No Qt event loop:
// plain system calls, so it needs no display and loads nothing beyond the binary.
namespace HandOver {

inline constexpr const char *flag = "--hand-over";
// The variable naming the file a started copy creates to confirm it came up.
inline constexpr const char *confirmVariable = "TOVRIN_UPDATE_CONFIRM";

struct Request {
    qint64 processId = 0;  // the application being replaced
    QString installed;     // the installed bundle
    QString staged;        // the new bundle, beside it on the same file system
    QString staging;       // the folder holding `staged`; removed at the end
    QString noticeFile;    // where a failure is written for the next start
    QString newVersion;
    QString oldVersion;
    int confirmTimeoutMs = 30000;

    // The arguments after the program: the flag, then each field as its own argument.
    QStringList arguments() const;
    // The inverse of arguments() (without the program); nothing valid when malformed.
    static bool parse(const QStringList &arguments, Request &request);
};

// The whole hand-over; returns the process's exit status (0: the new copy runs).
int run(const Request &request);

// In a copy started by a hand-over: confirms that it came up (creates the file the variable
// names, then drops the variable so nothing it starts inherits it). Does nothing otherwise.
void confirmStarted();

} // namespace HandOver
