// Windows: LockFileEx on a handle of its own, so that two threads of one process exclude each other as
// two processes do.

#include "platform/file_lock.h"

#include "platform/windows/text.h"

#include <string>
#include <system_error>
#include <thread>

#include <windows.h>

namespace velkor::platform {

namespace {

class WindowsFileLock final : public FileLock {
public:
    explicit WindowsFileLock(HANDLE file)
        : m_file(file)
    {
    }
    ~WindowsFileLock() override
    {
        OVERLAPPED whole {};
        UnlockFileEx(m_file, 0, MAXDWORD, MAXDWORD, &whole);
        CloseHandle(m_file);
    }
    WindowsFileLock(const WindowsFileLock&) = delete;
    WindowsFileLock& operator=(const WindowsFileLock&) = delete;

private:
    HANDLE m_file;
};

} // namespace

Result<std::unique_ptr<FileLock>> take_file_lock(
    const std::filesystem::path& file, std::chrono::steady_clock::time_point deadline)
{
    std::error_code made;
    std::filesystem::create_directories(file.parent_path(), made);
    if (made)
        return fail("cannot make " + windows::narrow(file.parent_path().wstring()) + ": " + made.message());
    // Not inheritable: a program started meanwhile does not hold the lock.
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return fail("cannot open " + windows::narrow(file.wstring()) + ": " + windows::system_message(GetLastError()));
    // LockFileEx cannot wait with a limit; the holder's work is a few calls to the credential manager.
    for (;;) {
        OVERLAPPED whole {};
        if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole))
            return std::unique_ptr<FileLock>(new WindowsFileLock(handle));
        const DWORD error = GetLastError();
        if (error != ERROR_LOCK_VIOLATION) {
            CloseHandle(handle);
            return fail("cannot lock " + windows::narrow(file.wstring()) + ": " + windows::system_message(error));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            CloseHandle(handle);
            return std::unique_ptr<FileLock>();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace velkor::platform
