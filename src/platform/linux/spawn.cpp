/*
 * Starts a program through posix_spawnp with one file action that closes every descriptor from 3
 * upward in the child.
 */
#include "platform/linux/spawn.h"

#include <spawn.h>

#include <cstring>

extern char** environ;

namespace velkor::platform::posix {

Result<pid_t> spawn_with_standard_descriptors(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t child = 0;
    // posix_spawnp answers an error number instead of setting errno.
    const int error = posix_spawnp(&child, argv.front(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return fail(std::string(std::strerror(error)));
    return child;
}

} // namespace velkor::platform::posix
