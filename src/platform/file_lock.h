#pragma once
// An exclusive lock on a file, between the processes of one user and between the threads of one process
// alike: held while the object lives, let go by the system when the process ends, however it ends.

#include "platform/result.h"

#include <chrono>
#include <filesystem>
#include <memory>

namespace velkor::platform {

class FileLock {
public:
    virtual ~FileLock() = default;
};

// Waits for the lock on `file` (made when missing, its folder too) until `deadline`. A null lock when the
// deadline passed first; an error names the file and the system's reason.
Result<std::unique_ptr<FileLock>> take_file_lock(
    const std::filesystem::path& file, std::chrono::steady_clock::time_point deadline);

} // namespace velkor::platform
