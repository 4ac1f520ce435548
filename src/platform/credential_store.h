#pragma once
// One secret text per (service, user) pair in the user's credential store: the Secret Service on
// Linux, the Windows credential manager on Windows.

#include "platform/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace velkor::platform {

// The stored secret; nullopt when the store reports that no such credential exists. The error is the
// store's text.
Result<std::optional<std::string>> read_credential(std::string_view service, std::string_view user);

// Creates or replaces the credential. The error is the store's text.
Result<void> write_credential(std::string_view service, std::string_view user, std::string_view secret);

} // namespace velkor::platform
