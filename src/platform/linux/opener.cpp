#include "platform/opener.h"

#include "platform/linux/spawn.h"

#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace velkor::platform {

namespace {

// The opener's wait status, once it has ended.
struct Ending {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<int> status;
};

// xdg-open's exit statuses, as its manual gives them.
std::string exit_meaning(int code)
{
    switch (code) {
    case 1:
        return "error in command line syntax";
    case 2:
        return "one of the files passed on the command line did not exist";
    case 3:
        return "a required tool could not be found";
    case 4:
        return "the action failed";
    default:
        return "it failed";
    }
}

Result<void> outcome(int status)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        return fail("xdg-open could not open the address: " + exit_meaning(code) + " (exit status "
            + std::to_string(code) + ")");
    }
    if (WIFSIGNALED(status))
        return fail("xdg-open could not open the address: it was ended by signal " + std::to_string(WTERMSIG(status)));
    return fail(std::string("xdg-open could not open the address"));
}

} // namespace

Result<void> open_url(const std::string& url, std::chrono::milliseconds answer_wait)
{
    // xdg-open is started directly: the address is one argument and never passes through a shell. It and
    // the browser it may start keep none of the engine's descriptors.
    auto started = posix::spawn_with_standard_descriptors({ "xdg-open", url });
    if (!started)
        return fail("failed to start xdg-open: " + started.error());
    const pid_t pid = *started;
    // Reaped in the background whether or not its answer is still awaited by then.
    auto ending = std::make_shared<Ending>();
    std::thread([pid, ending] {
        int status = 0;
        pid_t reaped = 0;
        do
            reaped = waitpid(pid, &status, 0);
        while (reaped < 0 && errno == EINTR);
        // Reaped elsewhere: nothing is known of its answer, which then counts as taken.
        if (reaped < 0)
            status = 0;
        std::lock_guard lock(ending->mutex);
        ending->status = status;
        ending->ended.notify_all();
    }).detach();

    std::unique_lock lock(ending->mutex);
    if (!ending->ended.wait_for(lock, answer_wait, [&] { return ending->status.has_value(); }))
        return {};
    return outcome(*ending->status);
}

} // namespace velkor::platform
