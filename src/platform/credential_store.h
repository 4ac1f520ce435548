#pragma once
// One secret text per (service, user) pair in the user's credential store: the Secret Service on
// Linux, the Windows credential manager on Windows.

#include "platform/result.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::platform {

// How long one call to the store may take. A locked keyring answers only once a person has dealt with
// its unlock prompt, and a store may not answer at all; the calls run on the one command thread, so
// every command would wait with them. This is plenty for a person to answer the prompt.
inline constexpr std::chrono::seconds kCredentialStoreTimeout { 30 };

// The stored secret; nullopt when the store reports that no such credential exists. The error is the
// store's text, or credential_store_timeout_text once `timeout` has passed without an answer.
Result<std::optional<std::string>> read_credential(
    std::string_view service, std::string_view user, std::chrono::milliseconds timeout = kCredentialStoreTimeout);

// Creates or replaces the credential. The error is the store's text, as for read_credential. A write
// given up at its time limit may still complete later.
Result<void> write_credential(std::string_view service, std::string_view user, std::string_view secret,
    std::chrono::milliseconds timeout = kCredentialStoreTimeout);

// "Couldn't access platform secure storage: no answer within 30 s" (or "… within 500 ms").
inline std::string credential_store_timeout_text(std::chrono::milliseconds timeout)
{
    const auto count = timeout.count();
    const std::string span = count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
    return "Couldn't access platform secure storage: no answer within " + span;
}

} // namespace velkor::platform
