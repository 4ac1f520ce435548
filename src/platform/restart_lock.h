#pragma once
// The hand-over of a restart. The running program takes the lock before it starts the new one and keeps it
// until the process ends, which is after its browser profile (and with it local storage) has been written
// out; the new program waits for the lock before it opens that profile.

#include "platform/result.h"

#include <chrono>
#include <filesystem>
#include <memory>

namespace velkor::platform {

class RestartLock {
public:
    virtual ~RestartLock() = default;
};

// Takes the lock without waiting; a failure names the file and the system's reason.
Result<std::unique_ptr<RestartLock>> take_restart_lock(const std::filesystem::path& file);

// Returns once nobody holds the lock (at once when there is no such file), or when `limit` has passed.
void wait_for_restart_lock(const std::filesystem::path& file, std::chrono::milliseconds limit);

} // namespace velkor::platform
