#pragma once
// The encoder's pixels: 4 bytes each, and the swap of blue and red that turns a screen's order into PNG's.

#include <cstddef>
#include <cstdint>

namespace velkor::png_detail {

inline constexpr std::size_t kBytesPerPixel = 4;

// Blue, green, red, x → red, green, blue, x for `bytes` bytes of whole pixels, x set to 255 when `opaque`;
// `out` may be `in`.
void swap_row(const std::uint8_t* in, std::uint8_t* out, std::size_t bytes, bool opaque = false);

} // namespace velkor::png_detail
