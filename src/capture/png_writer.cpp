#include "capture/png_writer.h"

#include "capture/png_chunks.h"
#include "capture/png_pixels.h"
#include "capture/png_strip_scheduler.h"

#include <zlib.h>

#include <algorithm>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace velkor {

namespace {

using png_detail::Job;
using png_detail::kBytesPerPixel;
using png_detail::Pieces;

unsigned default_threads()
{
    unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, 4u);
}

// The Adler-32 of the filtered rows so far, with the next strip's (of `rows` rows) after them.
std::uint32_t add_adler(std::uint32_t adler, std::size_t strip, const Job& job, std::size_t filtered_row)
{
    if (strip == 0)
        return job.strip.adler;
    return static_cast<std::uint32_t>(
        adler32_combine(adler, job.strip.adler, static_cast<z_off_t>(std::size_t(job.count) * filtered_row)));
}

// An in-memory PNG's chunks, appended to its bytes.
class AppendTo final : public PngSink {
public:
    explicit AppendTo(std::vector<std::uint8_t>& png)
        : m_png(png)
    {
    }
    bool write(std::span<const std::uint8_t> bytes) override
    {
        m_png.insert(m_png.end(), bytes.begin(), bytes.end());
        return true;
    }

private:
    std::vector<std::uint8_t>& m_png;
};

} // namespace

PngEncoder::PngEncoder(PngOptions options)
    : m_options(options)
{
}

PngEncoder::~PngEncoder() = default;

void PngEncoder::release()
{
    m_scheduler.reset();
}

std::size_t PngEncoder::held_bytes() const
{
    if (!m_scheduler)
        return 0;
    std::size_t bytes = 0;
    for (const auto& job : m_scheduler->jobs)
        bytes += job.strip.out.capacity;
    for (const auto& worker : m_scheduler->workers)
        bytes += worker->held_bytes();
    return bytes;
}

unsigned PngEncoder::running_threads() const
{
    return m_scheduler ? static_cast<unsigned>(m_scheduler->threads.size()) : 0;
}

png_detail::StripScheduler& PngEncoder::prepare(std::uint32_t width, std::uint32_t height, PixelOrder order)
{
    if (!m_scheduler)
        m_scheduler = std::make_unique<png_detail::StripScheduler>();
    png_detail::StripScheduler& scheduler = *m_scheduler;
    const std::size_t row_bytes = std::size_t(width) * kBytesPerPixel;
    scheduler.image = { height, order, row_bytes,
        static_cast<std::uint32_t>(std::clamp<std::size_t>(m_options.strip_bytes / (row_bytes + 1), 1, height)) };
    scheduler.compressor = m_options.compressor;
    scheduler.level = m_options.compression_level;
    scheduler.failing_strip = m_options.failing_strip;
    scheduler.start(m_options.threads ? m_options.threads : default_threads());
    return scheduler;
}

Result<void> PngEncoder::encode(const std::uint8_t* pixels, std::size_t stride, std::uint32_t width,
    std::uint32_t height, PixelOrder order, std::vector<std::uint8_t>& png)
{
    if (auto error = png_detail::size_error(width, height))
        return fail(std::move(*error));
    if (stride < std::size_t(width) * kBytesPerPixel)
        return fail(std::string("PNG encoding failed: rows overlap"));

    try {
        png_detail::StripScheduler& scheduler = prepare(width, height, order);
        const std::size_t filtered_row = scheduler.image.row_bytes + 1;
        // Every strip at once, each read where it lies; the chunk is written once all are done.
        std::uint32_t adler = 1;
        auto ran = scheduler.run(
            scheduler.image.strip_count(), 0,
            [&](std::size_t, std::uint32_t first, std::uint32_t) -> Result<PngRowSource::Band> {
                return PngRowSource::Band { pixels + stride * first, stride };
            },
            [&](const Job& job, std::size_t strip) {
                adler = add_adler(adler, strip, job, filtered_row);
                return true;
            });
        if (!ran)
            return fail(std::move(ran).error().message);

        Pieces pieces;
        pieces.emplace_back(png_detail::kZlibHeader, 2);
        for (const Job& job : scheduler.jobs)
            pieces.emplace_back(job.strip.out.data.get(), job.strip.size);
        std::uint8_t trailer[4];
        png_detail::put_u32(trailer, adler);
        pieces.emplace_back(trailer, 4);

        std::size_t stream_size = 0;
        for (auto piece : pieces)
            stream_size += piece.size();
        std::size_t idat_count = (stream_size + png_detail::kMaxChunkData - 1) / png_detail::kMaxChunkData;
        png.clear();
        png.reserve(png_detail::kSignature.size() + 25 + stream_size + 12 * idat_count + 12);
        png_detail::append_head(png, width, height);
        AppendTo appended(png);
        png_detail::emit_idat(pieces, appended);
        png_detail::append_chunk(png, "IEND", nullptr, 0);
        return {};
    } catch (const std::bad_alloc&) {
        return fail(std::string("PNG encoding failed: out of memory"));
    } catch (const std::system_error&) {
        return fail(std::string("PNG encoding failed: no worker thread"));
    }
}

Result<void, PngStreamError> PngEncoder::encode(
    PngRowSource& source, std::uint32_t width, std::uint32_t height, PixelOrder order, PngSink& sink)
{
    auto encoding_error = [](std::string message) -> Result<void, PngStreamError> {
        return fail(PngStreamError { PngStreamError::Kind::Encoding, std::move(message) });
    };
    if (auto error = png_detail::size_error(width, height))
        return encoding_error(std::move(*error));

    try {
        png_detail::StripScheduler& scheduler = prepare(width, height, order);
        const std::size_t filtered_row = scheduler.image.row_bytes + 1;
        const std::size_t strip_count = scheduler.image.strip_count();
        // Enough strips ahead that every worker has one while the next band is fetched and the oldest
        // waits to be written.
        const std::size_t ring = std::min(strip_count, scheduler.threads.size() + 2);
        // Two bands: one fetched into while a worker filters the other. The source's bands are what a
        // capture shares with the display server, which faults each page in afresh after the session let go.
        // On Windows they are the program's own bitmap, which nobody else faults in; there one band per strip
        // in flight spares the wake-ups that reusing a band takes, which cost most under Wine.
#if defined(__linux__)
        const std::size_t bands = std::min<std::size_t>(ring, 2);
#else
        const std::size_t bands = 0;
#endif
        auto reserved
            = source.reserve(scheduler.image.strip_rows + (strip_count > 1 ? 1 : 0), bands > 0 ? bands : ring);
        if (!reserved)
            return fail(PngStreamError { PngStreamError::Kind::Source, std::move(reserved).error() });

        // The head goes with the first strip: a sink hears nothing of an image whose first band cannot be had.
        std::vector<std::uint8_t> head;
        png_detail::append_head(head, width, height);
        std::uint32_t adler = 1;
        auto ran = scheduler.run(
            ring, bands,
            [&](std::size_t band, std::uint32_t first, std::uint32_t rows) { return source.fetch(band, first, rows); },
            [&](const Job& job, std::size_t strip) {
                if (strip == 0 && !sink.write(head))
                    return false;
                adler = add_adler(adler, strip, job, filtered_row);
                Pieces pieces;
                if (strip == 0)
                    pieces.emplace_back(png_detail::kZlibHeader, 2);
                pieces.emplace_back(job.strip.out.data.get(), job.strip.size);
                std::uint8_t trailer[4];
                if (job.last) {
                    png_detail::put_u32(trailer, adler);
                    pieces.emplace_back(trailer, 4);
                }
                return png_detail::emit_idat(pieces, sink);
            });
        if (!ran)
            return ran;
        std::vector<std::uint8_t> end;
        png_detail::append_chunk(end, "IEND", nullptr, 0);
        if (!sink.write(end))
            return fail(PngStreamError { PngStreamError::Kind::Sink, {} });
        return {};
    } catch (const std::bad_alloc&) {
        return encoding_error("PNG encoding failed: out of memory");
    } catch (const std::system_error&) {
        return encoding_error("PNG encoding failed: no worker thread");
    }
}

Result<std::vector<std::uint8_t>> encode_png_rgba(
    const std::uint8_t* rgba, std::size_t stride, std::uint32_t width, std::uint32_t height, PngOptions options)
{
    PngEncoder encoder(options);
    std::vector<std::uint8_t> png;
    if (auto encoded = encoder.encode(rgba, stride, width, height, PixelOrder::Rgba, png); !encoded)
        return fail(std::move(encoded).error());
    return png;
}

} // namespace velkor
