#pragma once
// One secret text per (service, user) pair in the user's credential store: the Secret Service on
// Linux, the Windows credential manager on Windows.

#include "platform/result.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velkor::platform {

// How long one call to the store may take. A locked keyring answers only once a person has dealt with
// its unlock prompt, and a store may not answer at all; the calls run on the one command thread, so
// every command would wait with them. This is plenty for a person to answer the prompt.
inline constexpr std::chrono::seconds kCredentialStoreTimeout { 30 };

// How the calls to the store are run. Tests shorten the time limit, and hold a write back before it
// reaches the store, as a store that stalls would (on Windows, where every call runs on a thread of
// its own; elsewhere the hold is not used).
struct StoreCallOptions {
    StoreCallOptions(std::chrono::milliseconds timeout = kCredentialStoreTimeout, std::function<void()> hold_write = {})
        : timeout(timeout)
        , hold_write(std::move(hold_write))
    {
    }

    // When the calls must have been answered: `timeout` from now, unless the options belong to one use
    // of a key, whose calls all share the deadline taken at its start.
    std::chrono::steady_clock::time_point deadline() const
    {
        return use_deadline.value_or(std::chrono::steady_clock::now() + timeout);
    }
    // These options with the deadline fixed from now, for every call of one use.
    StoreCallOptions for_one_use() const
    {
        StoreCallOptions use = *this;
        use.use_deadline = deadline();
        return use;
    }

    std::chrono::milliseconds timeout;
    std::function<void()> hold_write;
    std::optional<std::chrono::steady_clock::time_point> use_deadline;
};

// The stored secret (of several items with the pair, the oldest); nullopt only when the store holds no
// such credential at all. One it holds but cannot open (an item of a locked keyring whose unlock prompt
// was dismissed) is an error, the store's text, as is credential_store_timeout_text once the deadline
// has passed without an answer.
Result<std::optional<std::string>> read_credential(
    std::string_view service, std::string_view user, const StoreCallOptions& options = {});

// Stores the secret. The Secret Service adds an item beside any it holds and never replaces one; the
// Windows credential manager replaces the credential. A write given up at its deadline may still
// complete later: on Windows the next read or write of the same credential waits for it first. Where the
// store has no default collection to put it in, one is made (the keyring asks the person for its password).
Result<void> write_credential(
    std::string_view service, std::string_view user, std::string_view secret, const StoreCallOptions& options = {});

// "Couldn't access platform secure storage: no answer within 30 s" (or "… within 500 ms").
inline std::string credential_store_timeout_text(std::chrono::milliseconds timeout)
{
    const auto count = timeout.count();
    const std::string span = count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
    return "Couldn't access platform secure storage: no answer within " + span;
}

// What a read or a write answers for a credential the store keeps locked after its unlock prompt.
inline constexpr std::string_view kStoreStayedLockedText
    = "Couldn't access platform secure storage: the keyring stayed locked";
// What a write answers when the store has no keyring to put it in and its prompt to make one is dismissed.
inline constexpr std::string_view kStoreNoKeyringText = "Couldn't access platform secure storage: no keyring was made";

} // namespace velkor::platform
