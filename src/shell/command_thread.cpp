/*
 * Runs posted commands on one thread that starts in the constructor. post appends a job to the
 * deque under the mutex and wakes the thread, and run takes jobs from the front one at a time. The
 * destructor sets the stop flag, empties the deque and joins. The thread is the last member, so it
 * starts only after the mutex, queue and flag exist.
 */
#include "shell/command_thread.h"

#include <exception>

namespace velkor::shell {

CommandThread::CommandThread(CommandHandler handler, CommandContext& context)
    : m_handler(std::move(handler))
    , m_context(context)
    , m_thread([this] { run(); })
{
}

CommandThread::~CommandThread()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_jobs.clear();
    }
    m_wake.notify_one();
    m_thread.join();
}

void CommandThread::post(std::string name, nlohmann::json args, Completion done)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_jobs.push_back({ std::move(name), std::move(args), std::move(done) });
    }
    m_wake.notify_one();
}

void CommandThread::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        DispatchOutcome outcome;
        // A body that throws is a fault of that body; it answers its own call and the thread carries on.
        try {
            // Called outside the lock, so post from any thread never waits on a running command.
            outcome = m_handler(job.name, job.args, m_context);
        } catch (const std::exception& error) {
            outcome = { DispatchOutcome::Kind::Rejected, error.what() };
        } catch (...) {
            outcome = { DispatchOutcome::Kind::Rejected, "the command failed" };
        }
        job.done(std::move(outcome));
    }
}

} // namespace velkor::shell
