#pragma once
// How the core opens an address in the default browser: injected, so the sign-in and the opener
// command share one launcher and tests can stand in for the browser.

#include "platform/result.h"

#include <functional>
#include <string>

namespace velkor {

// Opens an address in the default browser; answers once the system has accepted or refused it.
using OpenUrl = std::function<Result<void>(const std::string& url)>;

} // namespace velkor
