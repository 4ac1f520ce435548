// Linux: the package is the new program file. It is copied beside the program, given the program's mode,
// flushed to disk and renamed over it, so that a crash at any moment leaves one whole program file.

#include "platform/updater_install.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velkor::platform {

namespace {

std::string os_error(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

// Owns one descriptor and closes it on destruction unless release has handed it over; -1 means
// none.
class FileDescriptor final {
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_fd; }
    int release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd { -1 };
};

Result<void> write_all(int fd, const char* data, std::size_t size)
{
    // write may store fewer bytes than asked, so the loop continues from where it stopped and
    // retries calls interrupted by a signal.
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail(os_error("cannot write the new program file", errno));
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

Result<void> copy_contents(int from, int to)
{
    // Copies in 64 KiB reads until read answers 0 at end of file.
    std::vector<char> buffer(1 << 16);
    while (true) {
        ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(os_error("cannot read the update package", errno));
        }
        if (got == 0)
            return {};
        if (auto written = write_all(to, buffer.data(), static_cast<std::size_t>(got)); !written)
            return written;
    }
}

// Staging files left by an install that was killed before its rename.
void remove_stale_staging(const std::filesystem::path& directory, const std::string& prefix)
{
    std::error_code error;
    // A folder that cannot be listed leaves nothing to iterate, and a file that cannot be removed
    // is skipped.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        auto name = entry.path().filename().string();
        if (name.starts_with(prefix))
            std::filesystem::remove(entry.path(), error);
    }
}

} // namespace

Result<std::filesystem::path> running_executable()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return fail("cannot find the running program: " + error.message());
    return path;
}

Result<InstallOutcome> install_update(const UpdateInstall& install)
{
    struct stat target_status { };
    // The target's mode is kept for the new file, and anything but a regular file is refused
    // before a file is created.
    if (::stat(install.target.c_str(), &target_status) != 0)
        return fail(os_error("cannot inspect the program file " + install.target.string(), errno));
    if (!S_ISREG(target_status.st_mode))
        return fail("the program file " + install.target.string() + " is not a regular file");

    FileDescriptor package(::open(install.package.c_str(), O_RDONLY | O_CLOEXEC));
    if (package.get() < 0)
        return fail(os_error("cannot open the update package", errno));

    auto directory = install.target.parent_path();
    // A bare file name has no parent; the current folder stands in for the staging file and the
    // directory flush.
    if (directory.empty())
        directory = ".";
    // Target /opt/app/velkor with pid 4242 stages /opt/app/.velkor.update-4242, beside the target
    // so that rename stays on one file system.
    auto prefix = "." + install.target.filename().string() + ".update-";
    remove_stale_staging(directory, prefix);
    auto staging = directory / (prefix + std::to_string(::getpid()));
    // O_EXCL refuses an existing file, so none is reused; 0600 holds until fchmod copies the
    // target's mode.
    FileDescriptor out(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0)
        return fail(os_error("cannot create the new program file beside " + install.target.string(), errno));

    auto staged = [&]() -> Result<void> {
        if (auto copied = copy_contents(package.get(), out.get()); !copied)
            return copied;
        // Only the permission and special bits are copied, not the file type bits.
        if (::fchmod(out.get(), target_status.st_mode & 07777) != 0)
            return fail(os_error("cannot give the new program file its mode", errno));
        // The contents reach the disk before the name points at them, so a crash cannot leave a
        // partial program.
        if (::fsync(out.get()) != 0)
            return fail(os_error("cannot flush the new program file", errno));
        // Released first, so the destructor never closes it again whatever close answers.
        if (::close(out.release()) != 0)
            return fail(os_error("cannot close the new program file", errno));
        if (::rename(staging.c_str(), install.target.c_str()) != 0)
            return fail(os_error("cannot put the new program file in place", errno));
        return {};
    }();
    // On any failure the staging file is removed and the target is left as it was.
    if (!staged) {
        ::unlink(staging.c_str());
        return fail(staged.error());
    }

    // The rename itself reaches the disk with the directory.
    FileDescriptor directory_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The directory flush is best effort: failing to open or sync it still counts as replaced.
    if (directory_fd.get() >= 0)
        ::fsync(directory_fd.get());
    return InstallOutcome::Replaced;
}

} // namespace velkor::platform
