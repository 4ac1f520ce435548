#pragma once
// The web interface's permission set: which framework operations a page may call, resolved at build
// time into one table. The program's own commands are not in it.

#include <span>
#include <string>
#include <string_view>

namespace velkor::permissions {

inline constexpr std::string_view kCapability = "tracker-default";

enum class ExecutionContext { Local, Remote };

struct Grant {
    ExecutionContext context;
    std::string_view window_pattern; // a glob over the calling window's label
};

struct GrantedOperation {
    std::string_view key; // "plugin:window|show"
    std::span<const Grant> grants;
};

std::span<const GrantedOperation> granted_operations();

// Whether a page may call `key` from the window `window_label`. Only the embedded page (the internal
// origin) has the local execution context; every other origin is refused.
bool is_granted(std::string_view key, std::string_view window_label, bool from_internal_origin);

// "Command <key> not allowed by ACL"
std::string refusal_text(std::string_view key);

// Glob matching of window patterns: '*' any run, '?' one character.
bool glob_matches(std::string_view pattern, std::string_view text);

} // namespace velkor::permissions
