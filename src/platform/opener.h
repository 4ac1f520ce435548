#pragma once
// Opens an address with the desktop's default handler (the default browser for web addresses).

#include "platform/result.h"

#include <chrono>
#include <string>

namespace velkor::platform {

// How long the opener's answer is awaited. xdg-open answers as soon as it has handed the address on,
// except where it runs the browser itself until that ends: one still running by then has taken the
// address.
inline constexpr std::chrono::seconds kOpenerAnswerWait { 5 };

// Starts the system's opener for `url` without a shell and waits up to `answer_wait` for its answer:
// its failure (no default browser, no handler) is the error. A wait of zero only starts it.
Result<void> open_url(const std::string& url, std::chrono::milliseconds answer_wait = kOpenerAnswerWait);

} // namespace velkor::platform
