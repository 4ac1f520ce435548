#pragma once
// The strips of one image through a few worker threads, in order: the calling thread fetches each strip's
// band and hands the finished strips on, the workers filter and compress them. The threads and their
// buffers stay from one image to the next.
//
// Who holds what, and until when:
// - Strip s lives in jobs[s % ring] from its fetch until `take` has had it. Strip s is fetched only once
//   strip s - ring has been taken, so no slot is filled again while its strip is in flight.
// - A strip's band (the source's rows, the row above first) is read by the one worker that took the strip,
//   from the strip's publication until that worker sets `filtered`; after that only the worker's own
//   buffers are read. With few bands of the source's (`bands` > 0), band s % bands is fetched into again
//   only once strip s - bands is filtered; with none, each slot of the ring has a band of its own, fetched
//   into again only with the slot.
// - run() returns only when every strip published is done, on success and on every failure alike: once it
//   has returned no worker reads a band, and the source may let its bands go.

#include "capture/png_strip.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velkor::png_detail {

struct StripScheduler {
    // Set by encode for each image, read by the workers while it runs.
    Image image;
    PngCompressor compressor { PngCompressor::Fastest };
    int level { 1 };
    std::optional<std::size_t> failing_strip;
    // The ring: strip s lives in jobs[s % jobs.size()] from its fetch until it is taken.
    std::vector<Job> jobs;
    std::size_t published { 0 }; // strips fetched and handed to the workers
    std::size_t taken { 0 }; // strips a worker has begun
    std::size_t finished { 0 };
    // Wake-ups cost most under Wine: a worker wakes the caller only for the strip it waits for (or once
    // all are done), and the caller wakes a worker only when one is waiting.
    std::size_t wanted { 0 };
    unsigned idle { 0 };
    bool cancelled { false };
    // Streamed: the source's bands are few and reused, so the caller fetches into a band again once the
    // strip before in it is filtered (`wanted_band`), while that strip is still being compressed.
    std::size_t bands { 0 }; // 0: the rows are read where they lie until the strip is done
    std::optional<std::size_t> wanted_band;

    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable work_done;
    bool stopping { false };

    StripScheduler() = default;
    StripScheduler(const StripScheduler&) = delete;
    StripScheduler& operator=(const StripScheduler&) = delete;
    ~StripScheduler();

    // Starts workers until there are `count`.
    void start(unsigned count);

    // Every strip through the workers, at most `ring` at a time: each one's band from `fetch(band, first
    // row, rows)` on this thread, and each finished strip, in order, to `take(job, strip)`. The band of a
    // strip other than the first begins with the row above it. With `source_bands` > 0 the bands are
    // that many, each fetched into again once its last strip is filtered; with 0, one per strip in the
    // ring. Returns once no worker reads a band.
    template<typename Fetch, typename Take>
    Result<void, PngStreamError> run(std::size_t ring, std::size_t source_bands, Fetch&& fetch, Take&& take)
    {
        const std::size_t strip_count = image.strip_count();
        {
            std::lock_guard lock(mutex);
            jobs.resize(ring);
            for (auto& job : jobs)
                job.done = false;
            published = taken = finished = 0;
            cancelled = false;
            bands = source_bands;
            wanted_band.reset();
        }
        // The band the next strip is fetched into, once the strip before in it no longer reads it.
        auto band_of = [&](std::size_t strip) { return strip % (bands > 0 ? bands : ring); };
        auto band_free
            = [&](std::size_t strip) { return bands == 0 || strip < bands || jobs[(strip - bands) % ring].filtered; };
        // A failure ends the image, but only once the workers are done with every strip published: those
        // not yet begun are skipped, the others read their bands to the end.
        auto stop = [&](PngStreamError error) -> Result<void, PngStreamError> {
            std::unique_lock lock(mutex);
            cancelled = true;
            work_done.wait(lock, [&] { return finished == published; });
            return fail(std::move(error));
        };
        std::size_t fetched = 0;
        for (std::size_t next = 0; next < strip_count;) {
            std::unique_lock lock(mutex);
            Job& ready = jobs[next % ring];
            // Strip `fetched` takes the slot of strip fetched - ring, which is taken since it is below `next`.
            const bool room = fetched < strip_count && fetched - next < ring;
            if (!ready.done && room && band_free(fetched)) {
                lock.unlock();
                // With room for every strip (and a band of its own for each), all are fetched before any is
                // published: the caller then meets the workers on the mutex once, which under Wine is a round
                // trip through its server.
                const bool batch = ring >= strip_count && (bands == 0 || strip_count <= bands);
                for (const std::size_t end = batch ? strip_count : fetched + 1; fetched < end; ++fetched) {
                    Job& job = jobs[fetched % ring];
                    job.first = static_cast<std::uint32_t>(fetched * image.strip_rows);
                    job.count = std::min(image.strip_rows, image.height - job.first);
                    job.last = fetched + 1 == strip_count;
                    job.filtered = false;
                    const std::uint32_t above = job.first > 0 ? 1 : 0;
                    auto band = fetch(band_of(fetched), job.first - above, job.count + above);
                    if (!band)
                        return stop({ PngStreamError::Kind::Source, std::move(band).error() });
                    job.band = *band;
                }
                lock.lock();
                published = fetched;
                // A busy worker takes the next strip when it is done with its own: another is woken only
                // when more strips wait than workers are busy. A strip that waits holds one of the few
                // bands of a streamed image, though: then any idle worker takes it.
                const std::size_t busy = bands > 0 ? 0 : threads.size() - idle;
                for (std::size_t woken = 0; woken < idle && published - taken > busy + woken; ++woken)
                    work_ready.notify_one();
                continue;
            }
            // With every strip in the ring at once, the caller waits for all of them together, woken once.
            const bool all_at_once = ring >= strip_count && fetched == strip_count;
            wanted = all_at_once ? strip_count : next;
            if (!ready.done && room)
                wanted_band = fetched - bands; // the ring has room: a band filtered may come first
            work_done.wait(lock, [&] {
                return all_at_once ? finished == published : ready.done || (wanted_band && band_free(fetched));
            });
            wanted_band.reset();
            if (!ready.done)
                continue;
            ready.done = false;
            lock.unlock();
            if (ready.strip.error)
                return stop(
                    { PngStreamError::Kind::Encoding, "PNG encoding failed: " + std::string(ready.strip.error) });
            if (!take(ready, next))
                return stop({ PngStreamError::Kind::Sink, {} });
            ++next;
        }
        return {};
    }

private:
    void run_worker(unsigned index);
};

} // namespace velkor::png_detail
