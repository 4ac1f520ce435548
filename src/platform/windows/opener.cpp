#include "platform/opener.h"

#include "platform/windows/text.h"

#include <windows.h>
#include <shellapi.h>

namespace velkor::platform {

Result<void> open_url(const std::string& url)
{
    std::wstring wide = windows::widen(url);
    auto result
        = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32)
        return fail("failed to open the address (ShellExecuteW error " + std::to_string(result) + ")");
    return {};
}

} // namespace velkor::platform
