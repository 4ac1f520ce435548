#include "capture/png_strip.h"

#include "capture/png_literal_block.h"
#include "capture/png_pixels.h"
#include "capture/png_row_filter.h"

#include <libdeflate.h>

#include <cstring>
#include <limits>
#include <span>

namespace velkor::png_detail {

const char* filter_strip(Worker& worker, const Image& image, Job& job)
{
    std::size_t n = image.row_bytes;
    if (worker.row_bytes != n) {
        if (!worker.rows.reserve(7 * n))
            return "out of memory";
        worker.row_bytes = n;
        std::memset(worker.rows.data.get() + 2 * n, 0, n);
    }
    if (!worker.filtered.reserve(std::size_t(job.count) * (n + 1)))
        return "out of memory";
    std::uint8_t* converted[2] = { worker.rows.data.get(), worker.rows.data.get() + n };
    const std::uint8_t* zero_row = worker.rows.data.get() + 2 * n;
    std::span<std::uint8_t> candidates(worker.rows.data.get() + 3 * n, 4 * n);

    // The band's rows as red, green, blue, alpha: in place when they already are, else converted into our own.
    auto row_at = [&](std::uint32_t y) -> const std::uint8_t* {
        const std::uint8_t* row = job.band.pixels + job.band.stride * y;
        if (image.order == PixelOrder::Rgba)
            return row;
        swap_row(row, converted[y & 1], n, image.order == PixelOrder::Bgrx);
        return converted[y & 1];
    };

    const std::uint32_t above = job.first > 0 ? 1 : 0;
    const std::uint8_t* previous = above ? row_at(0) : zero_row;
    std::uint8_t* out = worker.filtered.data.get();
    // Each row's guess is the row above's filter; a strip's first row guesses Up, the screens' most common.
    auto filter = above ? RowFilter::Up : RowFilter::None;
    for (std::uint32_t y = above; y < above + job.count; ++y, out += n + 1) {
        const std::uint8_t* row = row_at(y);
        filter = filter_row({ row, n }, { previous, n }, out + 1, candidates, FilterCode::Fastest, filter);
        out[0] = static_cast<std::uint8_t>(filter);
        previous = row;
    }
    return nullptr;
}

namespace {

// Whether a strip of filtered bytes is left to literals: LZ77 finds little in a photograph's or a
// painting's residuals and much in text, flat colour and smooth gradients, where a pixel's filtered bytes
// keep repeating the pixel's before. In a sample, at most 15 % of the positions of a photograph's or a
// painting's strip repeat, 40 % or more of a desktop's, text's or flat screen's: a quarter parts them.
bool literals_will_do(std::span<const std::uint8_t> data)
{
    constexpr std::size_t kStep = 61; // odd, so that the samples do not keep to a few of the bytes of a pixel
    std::size_t samples = 0;
    std::size_t repeats = 0;
    for (std::size_t i = kBytesPerPixel; i + 8 <= data.size(); i += kStep, ++samples) {
        std::uint64_t here;
        std::uint64_t before;
        std::memcpy(&here, data.data() + i, 8);
        std::memcpy(&before, data.data() + i - kBytesPerPixel, 8);
        repeats += here == before ? 1 : 0;
    }
    return samples > 0 && repeats * 4 < samples;
}

} // namespace

const char* deflate_strip(Worker& worker, const Image& image, PngCompressor compressor, int level, Job& job)
{
    const std::size_t size = std::size_t(job.count) * (image.row_bytes + 1);
    Strip& strip = job.strip;
    strip.adler = static_cast<std::uint32_t>(libdeflate_adler32(1, worker.filtered.data.get(), size));
    strip.size = 0;
    if (compressor == PngCompressor::Fastest && size <= std::numeric_limits<std::uint32_t>::max()) {
        std::span<const std::uint8_t> data(worker.filtered.data.get(), size);
        if (literals_will_do(data)) {
            const LiteralBlock block(byte_histogram(data));
            if (!strip.out.reserve(block.bound()))
                return "out of memory";
            strip.size = block.write(data, job.last, strip.out.data.get());
            return nullptr;
        }
    }
#if VELKOR_PNG_ISAL
    if (compressor == PngCompressor::Fastest)
        return isal_strip(worker.deflate, level, worker.filtered.data.get(), size, job.last, strip);
#else
    (void)compressor;
#endif
    return zlib_strip(worker.deflate, level, worker.filtered.data.get(), size, job.last, strip);
}

} // namespace velkor::png_detail
