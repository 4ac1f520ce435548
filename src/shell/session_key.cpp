/*
 * Wraps the stored-key lookup in a SessionKey: the key, or none with the error's display text.
 */
#include "shell/session_key.h"

namespace velkor::shell {

SessionKey open_session_key(std::string_view service)
{
    auto key = init_stored_key(kSessionKeyUser, service);
    if (!key)
        return SessionKey { std::nullopt, key.error().display_text() };
    return SessionKey { *key, {} };
}

} // namespace velkor::shell
