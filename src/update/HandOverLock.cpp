#include "update/HandOverLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

HandOverLock::HandOverLock(const std::string &folder, bool wait)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    int taken;
    do
        taken = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    while (taken != 0 && errno == EINTR);
    if (taken != 0) {
        ::close(fd);
        return;
    }
    m_fd = fd;
}

HandOverLock::~HandOverLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}
