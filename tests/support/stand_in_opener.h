#pragma once
// An xdg-open of the test's own, first on PATH while the object lives, so that the system opener
// (platform::open_url) starts it as it would the desktop's: a shell script with the given body.

#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace velkor::testing {

class StandInXdgOpen final {
public:
    explicit StandInXdgOpen(const std::string& body)
    {
        const auto program = m_dir / "xdg-open";
        std::ofstream(program) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        m_saved_path = path ? path : "";
        setenv("PATH", (m_dir.path().string() + ":" + m_saved_path).c_str(), 1);
    }
    ~StandInXdgOpen() { setenv("PATH", m_saved_path.c_str(), 1); }
    StandInXdgOpen(const StandInXdgOpen&) = delete;
    StandInXdgOpen& operator=(const StandInXdgOpen&) = delete;

    // A folder for whatever the script and the test share.
    std::filesystem::path operator/(const std::string& name) const { return m_dir / name; }

private:
    TempDir m_dir;
    std::string m_saved_path;
};

} // namespace velkor::testing
