#pragma once
// Opens an address with the desktop's default handler (the default browser for web addresses).

#include "platform/result.h"

#include <string>

namespace velkor::platform {

// Starts the system's opener for `url` without a shell; answers when it has been started or refused.
Result<void> open_url(const std::string& url);

} // namespace velkor::platform
