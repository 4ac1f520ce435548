#pragma once
// The key that seals the session's tokens in local storage. It is a second credential beside the capture
// key, (application identifier, "session-key"), read once per process before the first page is made and
// handed to each page of the internal origin as a Web Crypto key that cannot be exported (see bridge.h).

#include "capture/capture_key.h"

#include <optional>
#include <string>
#include <string_view>

namespace velkor::shell {

inline constexpr std::string_view kSessionKeyUser = "session-key";

struct SessionKey {
    std::optional<CaptureKey> key; // absent when the credential store gave none
    std::string failure; // the store's error text when absent
};

// The stored key, or a new one when the store has none. A store that fails (locked, unreachable, past its
// time) or holds unusable material gives no key and is left as it is: pages then read as signed out and
// keep a sign-in for themselves only.
SessionKey open_session_key(std::string_view service);

} // namespace velkor::shell
