#pragma once

// `tovrin --check`: proves that this copy runs on this system without showing anything. It loads
// the platform plugin offscreen, the image plugins, and every window's QML with the real engine
// objects, and fails (status 1, the reasons on standard error) on any QML error ("module ... is not
// installed", a ReferenceError) or a missing plugin. The updater runs it on a new copy before the
// old one goes; the package check runs it in a clean system. It reads and writes none of the
// user's files: settings and data go to a temporary folder, and it is signed out.
namespace SelfCheck {

inline constexpr const char *flag = "--check";

int run(int argc, char *argv[]);

} // namespace SelfCheck
