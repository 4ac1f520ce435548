#include "platform/opener.h"

#include "platform/windows/text.h"

#include <windows.h>
#include <shellapi.h>

namespace velkor::platform {

namespace {

// ShellExecuteW answers an old-style code of its own (32 or less); each stands for a system error.
DWORD system_error_of(INT_PTR result)
{
    switch (result) {
    case 0:
        return ERROR_OUTOFMEMORY;
    case SE_ERR_SHARE:
        return ERROR_SHARING_VIOLATION;
    case SE_ERR_ASSOCINCOMPLETE:
    case SE_ERR_NOASSOC:
        return ERROR_NO_ASSOCIATION;
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY:
        return ERROR_DDE_FAIL;
    case SE_ERR_DLLNOTFOUND:
        return ERROR_DLL_NOT_FOUND;
    default:
        // ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_BAD_FORMAT, ...: the same values.
        return static_cast<DWORD>(result);
    }
}

} // namespace

// ShellExecuteW answers once the handler has taken the address or refused it: nothing more to await.
Result<void> open_url(const std::string& url, std::chrono::milliseconds)
{
    std::wstring wide = windows::widen(url);
    auto result
        = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32)
        return fail("failed to open the address: " + windows::system_message(system_error_of(result)));
    return {};
}

} // namespace velkor::platform
