#pragma once
// The system's message for an error code, as UTF-8 text (Windows hands its messages out in UTF-16; the
// narrow form would be the ANSI code page).

#include <string>
#include <system_error>

namespace velkor::platform {

// Without a trailing line break.
std::string system_error_message(const std::error_code& code);

} // namespace velkor::platform
