#pragma once
// A small, fast PNG encoder for screenshots: 8-bit RGBA (colour type 6), not interlaced, exactly the
// chunks IHDR, IDAT and IEND; a filter chosen per row, and libdeflate for the zlib stream.

#include "platform/result.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velkor {

struct PngOptions {
    int compression_level { 1 }; // libdeflate's levels, 0 to 12
};

// `rgba` holds `height` rows of 4 * width bytes each, `stride` bytes apart. The error is the encoder's text.
Result<std::vector<std::uint8_t>> encode_png_rgba(
    const std::uint8_t* rgba, std::size_t stride, std::uint32_t width, std::uint32_t height, PngOptions options = {});

// Blue, green, red, x → red, green, blue, x for every pixel of `height` rows, `stride` bytes apart.
void swap_red_blue(std::uint8_t* pixels, std::size_t stride, std::uint32_t width, std::uint32_t height);

namespace png_detail {
enum class RowFilter : std::uint8_t { None = 0, Sub = 1, Up = 2, Average = 3, Paeth = 4 };
// Which code computes the filters: the fastest the processor offers, or (for tests) a lesser one.
enum class FilterCode { Fastest, Sse2, Portable };
// Filters one row of 4-byte pixels into `out` (row.size() bytes) with the filter that gives the smallest
// sum of absolute values, read as signed bytes; `previous` is the unfiltered row above (zeros for the
// first row). Returns the filter used.
// `scratch` holds 4 * row.size() bytes.
RowFilter filter_row(std::span<const std::uint8_t> row, std::span<const std::uint8_t> previous, std::uint8_t* out,
    std::span<std::uint8_t> scratch, FilterCode code = FilterCode::Fastest);
} // namespace png_detail

} // namespace velkor
