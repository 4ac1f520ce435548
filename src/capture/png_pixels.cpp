/*
 * Turns 4-byte pixels from blue, green, red, x order into red, green, blue, x. swap_row does 16
 * bytes per SSE2 step where the build has SSE2, then the leftover whole pixels one by one.
 * swap_red_blue runs it in place over each row of an image and keeps the fourth byte.
 */
#include "capture/png_pixels.h"

#include "capture/png_simd.h"
#include "capture/png_writer.h"

namespace velkor {

namespace png_detail {

void swap_row(const std::uint8_t* in, std::uint8_t* out, std::size_t bytes, bool opaque)
{
    std::size_t i = 0;
#if VELKOR_PNG_SSE2
    const __m128i keep = _mm_set1_epi32(static_cast<int>(0xff00ff00u));
    const __m128i low_byte = _mm_set1_epi32(0xff);
    const __m128i alpha = _mm_set1_epi32(opaque ? static_cast<int>(0xff000000u) : 0);
    for (; i + 16 <= bytes; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        // Each little-endian pixel word keeps green and x, moves red from bits 16-23 down to 0-7
        // and blue the other way: bytes 10 20 30 40 (word 0x40302010) become 30 20 10 40.
        __m128i swapped = _mm_or_si128(_mm_or_si128(_mm_and_si128(v, keep), alpha),
            _mm_or_si128(
                _mm_and_si128(_mm_srli_epi32(v, 16), low_byte), _mm_slli_epi32(_mm_and_si128(v, low_byte), 16)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), swapped);
    }
#endif
    for (; i < bytes; i += kBytesPerPixel) {
        std::uint8_t blue = in[i];
        out[i] = in[i + 2];
        out[i + 1] = in[i + 1];
        out[i + 2] = blue;
        out[i + 3] = opaque ? 255 : in[i + 3];
    }
}

} // namespace png_detail

void swap_red_blue(std::uint8_t* pixels, std::size_t stride, std::uint32_t width, std::uint32_t height)
{
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = pixels + stride * y;
        png_detail::swap_row(row, row, std::size_t(width) * png_detail::kBytesPerPixel);
    }
}

} // namespace velkor
