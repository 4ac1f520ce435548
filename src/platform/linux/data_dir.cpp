#include "platform/data_dir.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace velkor::platform {

Result<std::filesystem::path> app_data_dir(std::string_view identifier)
{
    // The XDG base-directory rules: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home && data_home[0] == '/')
        return std::filesystem::path(data_home) / identifier;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        const passwd* entry = getpwuid(getuid());
        home = entry ? entry->pw_dir : nullptr;
    }
    if (!home || home[0] != '/')
        return fail(std::string("unknown path: no home directory for the data folder"));
    return std::filesystem::path(home) / ".local" / "share" / identifier;
}

} // namespace velkor::platform
