#include "capture/png_strip_scheduler.h"

namespace velkor::png_detail {

StripScheduler::~StripScheduler()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    work_ready.notify_all();
    for (auto& thread : threads)
        thread.join();
}

void StripScheduler::start(unsigned count)
{
    while (workers.size() < count)
        workers.push_back(std::make_unique<Worker>());
    for (unsigned i = static_cast<unsigned>(threads.size()); i < count; ++i)
        threads.emplace_back([this, i] { run_worker(i); });
}

void StripScheduler::run_worker(unsigned index)
{
    Worker& worker = *workers[index];
    std::unique_lock lock(mutex);
    for (;;) {
        ++idle;
        work_ready.wait(lock, [&] { return stopping || taken < published; });
        --idle;
        if (stopping)
            return;
        std::size_t strip = taken++;
        Job& job = jobs[strip % jobs.size()];
        const bool skip = cancelled;
        lock.unlock();
        if (!skip) {
            const char* error = failing_strip == strip ? "out of memory" : filter_strip(worker, image, job);
            if (bands > 0) {
                // The band is read no more: the caller may fetch into it again while this strip compresses.
                lock.lock();
                job.filtered = true;
                if (wanted_band == strip)
                    work_done.notify_all();
                lock.unlock();
            }
            job.strip.error = error ? error : deflate_strip(worker, image, compressor, level, job);
        }
        lock.lock();
        job.done = true;
        ++finished;
        if (strip == wanted || finished == published)
            work_done.notify_all();
    }
}

} // namespace velkor::png_detail
