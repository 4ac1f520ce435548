#pragma once
// Putting a verified update package in place. On Linux the package is the new program file and replaces
// the old one in one rename; on Windows it is an installer that is started, after which the program exits.
// The signature check happens before this facility is called.

#include "platform/result.h"

#include <filesystem>
#include <string>

namespace velkor::platform {

// The installer's user interface on Windows: "passive" shows progress and asks nothing, "basicUi" shows
// the installer's basic dialogs, "quiet" shows nothing.
enum class InstallMode { Passive, BasicUi, Quiet };

enum class InstallOutcome {
    Replaced, // the program file now holds the new version; a restart runs it
    InstallerStarted, // the installer runs on its own; the program must exit so it can replace it
};

struct UpdateInstall {
    std::filesystem::path package; // the verified package file
    std::filesystem::path target; // the program file it replaces (Linux)
    InstallMode mode { InstallMode::Passive };
};

// The file of the running program.
Result<std::filesystem::path> running_executable();

Result<InstallOutcome> install_update(const UpdateInstall& install);

} // namespace velkor::platform
