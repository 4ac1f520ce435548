#include "platform/opener.h"

#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace velkor::platform {

Result<void> open_url(const std::string& url)
{
    // xdg-open is started directly: the address is one argument and never passes through a shell.
    std::string program = "xdg-open";
    char* argv[] = { program.data(), const_cast<char*>(url.c_str()), nullptr };
    pid_t pid = 0;
    int error = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (error != 0)
        return fail("failed to start xdg-open: " + std::string(std::strerror(error)));
    // Some browsers keep xdg-open running as long as they do: reap it in the background.
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return {};
}

} // namespace velkor::platform
