#include "update/HandOver.h"

#include "update/HandOverLock.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the application may take to quit before the hand-over gives up and changes nothing.
constexpr auto quitWait = 120s;
// How often the waits look again: short, since the user is waiting for the new window.
constexpr auto pollInterval = 20ms;
// How long a copy that did not confirm gets to end after SIGTERM, before SIGKILL.
constexpr auto stopWait = 3s;

std::string native(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

bool exists(const std::string &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

void writeNotice(const std::string &path, const QString &text)
{
    const std::string temporary = path + ".new";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const QByteArray bytes = text.toUtf8();
    const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    ::close(fd);
    if (written)
        ::rename(temporary.c_str(), path.c_str());
}

// Removes `path` and what it holds (symlinks not followed), each folder listed once. A FUSE file
// system without hard removal renames a file still open (this process's own program) to a
// ".fuse_hidden" name instead of removing it, and std::filesystem::remove_all then retries that
// folder forever; here such a folder simply stays, for the tidying at the next start.
void removeTree(const std::string &path)
{
    namespace fs = std::filesystem;
    std::error_code ignored;
    if (fs::symlink_status(path, ignored).type() == fs::file_type::directory) {
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(path, ignored), end; !ignored && it != end; it.increment(ignored))
            entries.push_back(it->path());
        for (const fs::path &entry : entries)
            removeTree(entry.string());
    }
    ::remove(path.c_str());
}

// Swaps two paths. Where the file system has no atomic exchange, falls back to renaming `a` to
// `aside` and `b` to `a` (and back when the second rename fails); `aside` then holds what was at
// `a`. Returns where the former `a` now is, or an empty string with errno set when nothing changed.
std::string exchange(const std::string &a, const std::string &b, const std::string &aside)
{
    if (::renameat2(AT_FDCWD, b.c_str(), AT_FDCWD, a.c_str(), RENAME_EXCHANGE) == 0)
        return b;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return {};
    if (::rename(a.c_str(), aside.c_str()) != 0)
        return {};
    if (::rename(b.c_str(), a.c_str()) != 0) {
        const int saved = errno;
        ::rename(aside.c_str(), a.c_str());
        errno = saved;
        return {};
    }
    return aside;
}

// Starts `program` in a session of its own with every signal at its default disposition and none
// blocked (this process ignores the termination signals; the copy it starts must not inherit that),
// standard streams on /dev/null. `confirmFile` set: the copy is asked to confirm through it.
pid_t launch(const std::string &program, const std::string &confirmFile)
{
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);

    std::vector<std::string> environment;
    const std::string prefix = std::string(HandOver::confirmVariable) + "=";
    for (char **entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0)
            environment.emplace_back(*entry);
    }
    if (!confirmFile.empty())
        environment.push_back(prefix + confirmFile);
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string argument0 = program;
    char *argv[] = {argument0.data(), nullptr};

    pid_t child = 0;
    const int failed = posix_spawn(&child, program.c_str(), &files, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    return failed ? 0 : child;
}

// True once `confirmFile` exists; false when `child` ended first or the time ran out.
bool confirmed(pid_t child, const std::string &confirmFile, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (exists(confirmFile))
            return true;
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child)
            return exists(confirmFile);
        std::this_thread::sleep_for(pollInterval);
    }
    return exists(confirmFile);
}

void stop(pid_t child)
{
    ::kill(-child, SIGTERM);
    ::kill(child, SIGTERM);
    const auto deadline = Clock::now() + stopWait;
    int status = 0;
    while (Clock::now() < deadline) {
        if (::waitpid(child, &status, WNOHANG) != 0)
            return;
        std::this_thread::sleep_for(50ms);
    }
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
}

bool waitForExit(qint64 processId)
{
    const auto deadline = Clock::now() + quitWait;
    // Woken the moment it ends, where the kernel gives a descriptor for the process.
    // (Debian 12's <sys/pidfd.h> lacks C linkage, hence the plain system call.)
    const int process = int(::syscall(SYS_pidfd_open, pid_t(processId), 0));
    if (process >= 0) {
        pollfd ended{process, POLLIN, 0};
        int ready;
        do
            ready = ::poll(&ended, 1, int(std::chrono::duration_cast<std::chrono::milliseconds>(quitWait).count()));
        while (ready < 0 && errno == EINTR);
        ::close(process);
        return ready > 0;
    }
    while (::kill(pid_t(processId), 0) == 0 || errno == EPERM) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(pollInterval);
    }
    return true;
}

} // namespace

QStringList HandOver::Request::arguments() const
{
    return {QString::fromLatin1(flag),
            QString::number(processId),
            installed,
            staged,
            staging,
            noticeFile,
            newVersion,
            oldVersion,
            QString::number(confirmTimeoutMs)};
}

bool HandOver::Request::parse(const QStringList &arguments, Request &request)
{
    if (arguments.size() != 9 || arguments[0] != QLatin1String(flag))
        return false;
    bool pidOk = false;
    bool timeoutOk = false;
    request.processId = arguments[1].toLongLong(&pidOk);
    request.installed = arguments[2];
    request.staged = arguments[3];
    request.staging = arguments[4];
    request.noticeFile = arguments[5];
    request.newVersion = arguments[6];
    request.oldVersion = arguments[7];
    request.confirmTimeoutMs = arguments[8].toInt(&timeoutOk);
    return pidOk && timeoutOk && request.processId > 0 && request.confirmTimeoutMs > 0 &&
           request.installed.startsWith(QLatin1Char('/')) && request.staged.startsWith(QLatin1Char('/')) &&
           request.staging.startsWith(QLatin1Char('/')) && request.noticeFile.startsWith(QLatin1Char('/'));
}

int HandOver::run(const Request &request)
{
    // A logout's hang-up or termination must not stop it between two steps.
    for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE})
        ::signal(signal, SIG_IGN);

    const std::string installed = native(request.installed);
    const std::string staged = native(request.staged);
    const std::string staging = native(request.staging);
    const std::string notice = native(request.noticeFile);
    const std::string program = installed + "/bin/tovrin";
    const std::string confirmFile = staging + "/started";
    const QString kept = QStringLiteral("so Tovrin kept version %1.").arg(request.oldVersion);
    // Held until this process ends: the copies it starts tidy at start, and must leave alone what
    // it may still put back.
    const HandOverLock lock(native(QFileInfo(request.installed).path()), true);

    if (!waitForExit(request.processId)) {
        removeTree(staging);
        writeNotice(notice, QStringLiteral("The update to Tovrin %1 was not installed because Tovrin didn't quit, %2")
                                .arg(request.newVersion, kept));
        return 1;
    }

    const std::string old = exchange(installed, staged, installed + ".update-backup");
    if (old.empty()) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        writeNotice(notice, QStringLiteral("The update to Tovrin %1 couldn't be put in place (%2), %3")
                                .arg(request.newVersion, reason, kept));
        launch(program, {});
        removeTree(staging);
        return 1;
    }

    const pid_t child = launch(program, confirmFile);
    if (child && confirmed(child, confirmFile, std::chrono::milliseconds(request.confirmTimeoutMs))) {
        removeTree(old);
        removeTree(staging);
        return 0;
    }

    if (child)
        stop(child);
    // Back to the old copy: at `staged` after an exchange, at the backup after two renames.
    const bool exchanged = old == staged;
    const bool restored = exchanged ? !exchange(installed, staged, installed + ".update-backup").empty()
                                    : (::rename(installed.c_str(), staged.c_str()) == 0 &&
                                       ::rename(old.c_str(), installed.c_str()) == 0);
    writeNotice(notice, restored ? QStringLiteral("The update to Tovrin %1 couldn't start, %2").arg(request.newVersion, kept)
                                 : QStringLiteral("The update to Tovrin %1 couldn't start, and Tovrin %2 couldn't be "
                                                  "put back. Install Tovrin again.")
                                       .arg(request.newVersion, request.oldVersion));
    launch(program, {});
    removeTree(staging);
    return 1;
}

void HandOver::confirmStarted()
{
    const QByteArray file = qgetenv(confirmVariable);
    qunsetenv(confirmVariable);
    if (file.isEmpty())
        return;
    const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}
