#pragma once
// Text at the Windows API boundary: UTF-8 inside the program, UTF-16 in every call to the system.

#include <windows.h>

#include <string>
#include <string_view>

namespace velkor::platform::windows {

std::wstring widen(std::string_view utf8);
// Invalid UTF-16 (an unpaired surrogate) becomes U+FFFD.
std::string narrow(std::wstring_view utf16);
// The system's message for a Windows error code, in UTF-8, without the trailing line break; "Windows
// error code <n>" when the system has none.
std::string system_message(DWORD code);

} // namespace velkor::platform::windows
