#pragma once
// The per-user application data folder: where queue.db, captures/ and the browser profile live.

#include "platform/result.h"

#include <filesystem>
#include <string_view>

namespace velkor::platform {

// Linux: $XDG_DATA_HOME (default ~/.local/share) / identifier; Windows: %APPDATA% \ identifier.
Result<std::filesystem::path> app_data_dir(std::string_view identifier);

} // namespace velkor::platform
