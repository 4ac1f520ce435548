#include "platform/opener.h"

#include <windows.h>
#include <shellapi.h>

namespace velkor::platform {

namespace {

std::wstring to_wide(const std::string& text)
{
    int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

} // namespace

Result<void> open_url(const std::string& url)
{
    std::wstring wide = to_wide(url);
    auto result
        = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32)
        return fail("failed to open the address (ShellExecuteW error " + std::to_string(result) + ")");
    return {};
}

} // namespace velkor::platform
