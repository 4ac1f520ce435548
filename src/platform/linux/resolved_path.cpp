/*
 * Resolves a path by walking its names down from the root until one does not exist, letting the
 * system canonicalise the existing part and joining the missing tail lexically.
 */
#include "platform/resolved_path.h"

namespace velkor::platform {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_path(const fs::path& path)
{
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error || absolute.empty())
        return std::nullopt;

    fs::path existing = absolute.root_path();
    fs::path rest;
    bool missing = false;
    // Once one name is missing, every later name joins the tail unchecked; for /home/a/new/../x
    // with new missing, /home/a is canonicalised and new/../x is normalised away, giving
    // /home/a/x.
    for (const auto& part : absolute.relative_path()) {
        if (!missing) {
            fs::path candidate = existing / part;
            // A link counts as existing, dangling or not: canonical then decides where it leads.
            if (fs::exists(fs::symlink_status(candidate, error))) {
                existing = std::move(candidate);
                continue;
            }
            missing = true;
        }
        rest /= part;
    }
    fs::path resolved = fs::canonical(existing, error);
    if (error)
        return std::nullopt;
    if (!rest.empty())
        resolved = (resolved / rest).lexically_normal();
    return resolved;
}

} // namespace velkor::platform
