#pragma once
// A fresh folder under the system's temporary directory, removed with everything in it at the end.

#include "base/utf8.h"

#include <filesystem>
#include <string>

namespace velkor::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // `name` is UTF-8: a narrow name would be read in the ANSI code page on Windows.
    std::filesystem::path operator/(const std::string& name) const { return m_path / path_from_utf8(name); }

private:
    std::filesystem::path m_path;
};

} // namespace velkor::testing
