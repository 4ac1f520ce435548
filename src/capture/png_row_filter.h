#pragma once
// PNG's row filters for 4-byte pixels: all five tried on a row and the one that leaves the smallest
// bytes kept, by portable code, SSE2 or AVX2.

#include <cstddef>
#include <cstdint>
#include <span>

namespace velkor::png_detail {

enum class RowFilter : std::uint8_t { None = 0, Sub = 1, Up = 2, Average = 3, Paeth = 4 };
// Which code computes the filters: the fastest the processor offers, or (for tests) a lesser one.
enum class FilterCode { Fastest, Sse2, Portable };
// Filters one row of 4-byte pixels into `out` (row.size() bytes) with the filter that gives the smallest
// sum of absolute values, read as signed bytes; `previous` is the unfiltered row above (zeros for the
// first row). Returns the filter used.
// `scratch` holds 4 * row.size() bytes. `guess` (the row above's filter) changes only how fast it is.
RowFilter filter_row(std::span<const std::uint8_t> row, std::span<const std::uint8_t> previous, std::uint8_t* out,
    std::span<std::uint8_t> scratch, FilterCode code = FilterCode::Fastest, RowFilter guess = RowFilter::None);

} // namespace velkor::png_detail
