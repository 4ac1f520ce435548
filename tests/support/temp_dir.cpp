/*
 * The constructor makes a new owner-only folder under the system's temporary directory, trying up
 * to 100 random names before it throws, and the destructor removes that folder with all it holds,
 * ignoring any error.
 */
#include "support/temp_dir.h"

#include <random>
#include <stdexcept>

namespace velkor::testing {

TempDir::TempDir()
{
    // A new folder with a random name; create_directory answers false when the name is taken.
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("velkor-test-" + std::to_string(random()));
        std::error_code error;
        if (std::filesystem::create_directory(candidate, error)) {
            std::filesystem::permissions(
                candidate, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, error);
            m_path = candidate;
            return;
        }
        // A taken name sets no error and moves on to the next attempt; any other failure, such as
        // an unwritable base, throws at once.
        if (error)
            throw std::runtime_error("cannot create a temporary folder: " + error.message());
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

} // namespace velkor::testing
