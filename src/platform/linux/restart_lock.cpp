// Linux: an flock on a file in the data folder. The kernel lets it go when the process ends, however it ends.

#include "platform/restart_lock.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace velkor::platform {

namespace {

class LinuxRestartLock final : public RestartLock {
public:
    explicit LinuxRestartLock(int fd)
        : m_fd(fd)
    {
    }
    // Unlocked first: a child forked meanwhile shares the lock until it closes its copy of the descriptor.
    ~LinuxRestartLock() override
    {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
    LinuxRestartLock(const LinuxRestartLock&) = delete;
    LinuxRestartLock& operator=(const LinuxRestartLock&) = delete;

private:
    int m_fd;
};

} // namespace

Result<std::unique_ptr<RestartLock>> take_restart_lock(const std::filesystem::path& file)
{
    // Close-on-exec: the new program must not inherit the lock it is about to wait for.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail("cannot open " + file.string() + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return fail("cannot lock " + file.string() + ": " + std::strerror(error));
    }
    return std::unique_ptr<RestartLock>(new LinuxRestartLock(fd));
}

void wait_for_restart_lock(const std::filesystem::path& file, std::chrono::milliseconds limit)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // flock cannot wait with a limit; the previous program usually ends within a second.
    while (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

} // namespace velkor::platform
