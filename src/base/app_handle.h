#pragma once
// What the command bodies need of the running application: its per-user data folder.

#include "platform/result.h"

#include <filesystem>
#include <string>

namespace velkor {

inline constexpr const char* kAppIdentifier = "com.velkor.tracker.pro";

class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::filesystem::path data_dir)
        : m_data_dir(std::move(data_dir))
    {
    }

    // The application data folder as the platform reports it; an error text when it cannot be found.
    Result<std::filesystem::path> app_data_dir() const
    {
        if (m_data_dir.empty())
            return fail(std::string("unknown path: the application data folder is not available"));
        return m_data_dir;
    }

private:
    std::filesystem::path m_data_dir;
};

} // namespace velkor
