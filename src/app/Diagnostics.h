#pragma once

#include <QList>
#include <QString>

#include <utility>

// `tovrin --diagnostics`: what a bug report needs, one "Name: value" line each, on standard
// output: the versions, the platform and session, which back end each desktop feature would use
// and whether the desktop offers it, the sound server and its default devices, the keyring
// service and the server URL. It needs no display and shows no window; what it could not find out
// it says so. It never prints a token or anything else from the keyring, and a URL without its
// user part, query and fragment. Runs under a QCoreApplication.
namespace Diagnostics {

inline constexpr const char *flag = "--diagnostics";

using Report = QList<std::pair<QString, QString>>;

// Asks the session bus, the X server and the sound server; blocks for at most a few seconds.
Report collect();
// Prints collect() and returns the exit status (0).
int run();

} // namespace Diagnostics
