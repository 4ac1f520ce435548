#pragma once
// The one worker that runs the named commands: strictly one at a time, in arrival order, for every window.
// The windows stay responsive while a command waits (a capture, the sign-in's wait of up to 180 s).

#include "core/commands.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace velkor::shell {

using CommandHandler
    = std::function<DispatchOutcome(std::string_view name, const nlohmann::json& args, CommandContext& context)>;

class CommandThread final {
public:
    using Completion = std::function<void(DispatchOutcome outcome)>;

    // `context` must outlive the thread; it is read only by the thread once commands arrive.
    CommandThread(CommandHandler handler, CommandContext& context);
    // Waits for the command that runs, drops the ones still waiting.
    ~CommandThread();

    CommandThread(const CommandThread&) = delete;
    CommandThread& operator=(const CommandThread&) = delete;

    // Any thread. `done` runs on the command thread when the command has finished.
    void post(std::string name, nlohmann::json args, Completion done);

private:
    struct Job {
        std::string name;
        nlohmann::json args;
        Completion done;
    };

    void run();

    CommandHandler m_handler;
    CommandContext& m_context;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping { false };
    std::thread m_thread;
};

} // namespace velkor::shell
