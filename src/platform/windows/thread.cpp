#include "platform/thread.h"

#include <windows.h>
#include <process.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace velkor::platform {

namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

// SetThreadDescription exists from Windows 10 1607 on; older systems simply keep the thread unnamed.
void name_current_thread(const std::string& name)
{
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr)
        return;
    auto set_description
        = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
    if (set_description == nullptr)
        return;
    std::wstring wide(name.begin(), name.end());
    set_description(GetCurrentThread(), wide.c_str());
}

unsigned __stdcall thread_main(void* argument)
{
    auto* start = static_cast<ThreadStart*>(argument);
    name_current_thread(start->name);
    start->body();
    return 0;
}

} // namespace

Result<void> run_on_thread_and_join(const std::string& name, std::size_t stack_bytes, std::function<void()> body)
{
    ThreadStart start { name, std::move(body) };
    // The size is a reservation, as the main thread's is, not memory committed up front.
    uintptr_t handle = _beginthreadex(
        nullptr, static_cast<unsigned>(stack_bytes), thread_main, &start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0)
        return fail(std::generic_category().message(errno));
    WaitForSingleObject(reinterpret_cast<HANDLE>(handle), INFINITE);
    CloseHandle(reinterpret_cast<HANDLE>(handle));
    return {};
}

} // namespace velkor::platform
