// Linux: an flock on its own open file description, so that two threads of one process exclude each
// other as two processes do.

#include "platform/file_lock.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace velkor::platform {

namespace {

class LinuxFileLock final : public FileLock {
public:
    explicit LinuxFileLock(int fd)
        : m_fd(fd)
    {
    }
    ~LinuxFileLock() override
    {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
    LinuxFileLock(const LinuxFileLock&) = delete;
    LinuxFileLock& operator=(const LinuxFileLock&) = delete;

private:
    int m_fd;
};

} // namespace

Result<std::unique_ptr<FileLock>> take_file_lock(
    const std::filesystem::path& file, std::chrono::steady_clock::time_point deadline)
{
    // A folder made here is private, as the program's data folder is.
    const std::filesystem::path folder = file.parent_path();
    std::error_code made;
    if (std::filesystem::create_directories(folder, made))
        std::filesystem::permissions(
            folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, made);
    if (made)
        return fail("cannot make " + folder.string() + ": " + made.message());
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail("cannot open " + file.string() + ": " + std::strerror(errno));
    // flock cannot wait with a limit; the holder's work is a few calls to the keyring.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error != EWOULDBLOCK) {
            ::close(fd);
            return fail("cannot lock " + file.string() + ": " + std::strerror(error));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return std::unique_ptr<FileLock>();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::unique_ptr<FileLock>(new LinuxFileLock(fd));
}

} // namespace velkor::platform
