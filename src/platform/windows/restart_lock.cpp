// Windows: a file locked with LockFileEx in the data folder. The system lets it go when the process ends.

#include "platform/restart_lock.h"

#include "platform/windows/text.h"

#include <string>
#include <thread>

#include <windows.h>

namespace velkor::platform {

namespace {

class WindowsRestartLock final : public RestartLock {
public:
    explicit WindowsRestartLock(HANDLE file)
        : m_file(file)
    {
    }
    ~WindowsRestartLock() override { CloseHandle(m_file); }
    WindowsRestartLock(const WindowsRestartLock&) = delete;
    WindowsRestartLock& operator=(const WindowsRestartLock&) = delete;

private:
    HANDLE m_file;
};

bool lock(HANDLE file, DWORD flags)
{
    OVERLAPPED whole {};
    return LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole) != 0;
}

} // namespace

Result<std::unique_ptr<RestartLock>> take_restart_lock(const std::filesystem::path& file)
{
    // Not inheritable: the new program must not hold the lock it is about to wait for.
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return fail("cannot open " + windows::narrow(file.wstring()) + ": " + windows::system_message(GetLastError()));
    if (!lock(handle, LOCKFILE_EXCLUSIVE_LOCK)) {
        const DWORD error = GetLastError();
        CloseHandle(handle);
        return fail("cannot lock " + windows::narrow(file.wstring()) + ": " + windows::system_message(error));
    }
    return std::unique_ptr<RestartLock>(new WindowsRestartLock(handle));
}

void wait_for_restart_lock(const std::filesystem::path& file, std::chrono::milliseconds limit)
{
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!lock(handle, 0) && GetLastError() == ERROR_LOCK_VIOLATION && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CloseHandle(handle);
}

} // namespace velkor::platform
