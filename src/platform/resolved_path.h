#pragma once
// Where a path leads, as the system itself would open it: links followed, "." and ".." applied.

#include <filesystem>
#include <optional>

namespace velkor::platform {

// Also for a path whose end does not exist yet: its longest existing part resolved by the system, the rest
// joined and normalised lexically, so that ".." in a missing tail cannot climb out unseen. nullopt when the
// existing part cannot be resolved (a dangling link, a loop, a link the system cannot follow). On Windows
// the result is in the ordinary drive or share notation, without the extended-length prefix.
std::optional<std::filesystem::path> resolve_path(const std::filesystem::path& path);

} // namespace velkor::platform
