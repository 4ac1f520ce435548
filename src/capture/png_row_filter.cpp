/*
 * Filters one row of 4-byte pixels with all five PNG filters at once and keeps the one whose
 * bytes, read as signed, have the smallest summed magnitude. filter_row gives each candidate its
 * own buffer, with the guessed filter placed straight in `out`. It runs the first pixel and the
 * tail through filter_scalar and the middle through the AVX2 or SSE2 loop that the build and
 * processor allow. It then copies the winner into `out` only when the winner is not the guess.
 */
#include "capture/png_row_filter.h"

#include "capture/png_pixels.h"
#include "capture/png_simd.h"

#include <array>
#include <cstring>
#include <utility>

namespace velkor::png_detail {

namespace {

// A filtered byte's cost is its magnitude read as a signed byte.
inline std::uint32_t magnitude(std::uint8_t value)
{
    // Widening through int8 before negating keeps -128 in range: 0xFE costs 2 and 0x80 costs 128.
    auto signed_value = static_cast<std::int32_t>(static_cast<std::int8_t>(value));
    return static_cast<std::uint32_t>(signed_value < 0 ? -signed_value : signed_value);
}

inline std::uint8_t paeth_predictor(std::uint8_t a, std::uint8_t b, std::uint8_t c)
{
    int to_a = b - c; // p - a, with p = a + b - c
    int to_b = a - c; // p - b
    int pa = to_a < 0 ? -to_a : to_a;
    int pb = to_b < 0 ? -to_b : to_b;
    int pc = to_a + to_b < 0 ? -(to_a + to_b) : to_a + to_b;
    // Ties go to a, then b, as PNG requires: with a=10, b=20, c=10 the estimate is 20, so pa=10,
    // pb=0 and pc=10, and b wins.
    return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

// All five filters of bytes [begin, end) of a row; the bytes left of the first pixel count as zero.
void filter_scalar(const std::uint8_t* row, const std::uint8_t* previous, std::size_t begin, std::size_t end,
    const std::array<std::uint8_t*, 5>& out, std::array<std::uint64_t, 5>& costs)
{
    for (std::size_t i = begin; i < end; ++i) {
        std::uint8_t x = row[i];
        // Byte i's left neighbour is the same channel one pixel back, and the one above-left is
        // that channel in the previous row.
        std::uint8_t a = i >= kBytesPerPixel ? row[i - kBytesPerPixel] : 0;
        std::uint8_t b = previous[i];
        std::uint8_t c = i >= kBytesPerPixel ? previous[i - kBytesPerPixel] : 0;
        const std::uint8_t filtered[5] = {
            x,
            static_cast<std::uint8_t>(x - a),
            static_cast<std::uint8_t>(x - b),
            static_cast<std::uint8_t>(x - ((unsigned(a) + unsigned(b)) >> 1)),
            static_cast<std::uint8_t>(x - paeth_predictor(a, b, c)),
        };
        for (std::size_t f = 0; f < 5; ++f) {
            out[f][i] = filtered[f];
            costs[f] += magnitude(filtered[f]);
        }
    }
}

#if VELKOR_PNG_SSE2
// The five filters and their costs, 16 bytes at a time; filter_scalar does the first pixel and the
// tail of each row.
struct VectorCosts {
    // Each field holds two 64-bit partial sums, one per half of the register; total adds them.
    __m128i none = _mm_setzero_si128();
    __m128i sub = _mm_setzero_si128();
    __m128i up = _mm_setzero_si128();
    __m128i average = _mm_setzero_si128();
    __m128i paeth = _mm_setzero_si128();
};

// |(int8) v| summed into two 64-bit lanes: min(v, -v) read unsigned is the signed magnitude.
inline __m128i add_magnitudes(__m128i sums, __m128i v)
{
    // _mm_sad_epu8 against zero adds each group of 8 byte magnitudes into a 64-bit lane. For
    // example v=0xFE has -v=0x02, so it adds 2.
    __m128i magnitudes = _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v));
    return _mm_add_epi64(sums, _mm_sad_epu8(magnitudes, _mm_setzero_si128()));
}

inline __m128i abs_epi16(__m128i v)
{
    // SSE2 has no 16-bit absolute value; inputs here lie within ±510, so negating never overflows.
    return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

// Paeth's predictor on eight 16-bit lanes.
inline __m128i paeth_predictor_epi16(__m128i a, __m128i b, __m128i c)
{
    __m128i to_a = _mm_sub_epi16(b, c);
    __m128i to_b = _mm_sub_epi16(a, c);
    __m128i pa = abs_epi16(to_a);
    __m128i pb = abs_epi16(to_b);
    __m128i pc = abs_epi16(_mm_add_epi16(to_a, to_b));
    // not_a is all ones in lanes where a loses (pa > pb or pa > pc), which is the negation of the
    // scalar test. not_b picks c over b when pb > pc.
    __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    __m128i not_b = _mm_cmpgt_epi16(pb, pc);
    // Without a blend instruction in SSE2, the masks choose by and/andnot.
    __m128i b_or_c = _mm_or_si128(_mm_andnot_si128(not_b, b), _mm_and_si128(not_b, c));
    return _mm_or_si128(_mm_andnot_si128(not_a, a), _mm_and_si128(not_a, b_or_c));
}

// Filters bytes [kBytesPerPixel, end) where end - kBytesPerPixel is a multiple of 16.
void filter_vector(const std::uint8_t* row, const std::uint8_t* previous, std::size_t end,
    const std::array<std::uint8_t*, 5>& out, VectorCosts& costs)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi8(1);
    // Starting one pixel in keeps the loads at i - 4 inside the row, and `end`'s spacing keeps the
    // last 16-byte load ending at `end`.
    for (std::size_t i = kBytesPerPixel; i < end; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i - kBytesPerPixel));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(previous + i));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(previous + i - kBytesPerPixel));

        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[0] + i), x);
        costs.none = add_magnitudes(costs.none, x);

        __m128i sub = _mm_sub_epi8(x, a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[1] + i), sub);
        costs.sub = add_magnitudes(costs.sub, sub);

        __m128i up = _mm_sub_epi8(x, b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[2] + i), up);
        costs.up = add_magnitudes(costs.up, up);

        // _mm_avg_epu8 rounds up; the filter rounds down.
        __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), ones));
        __m128i average = _mm_sub_epi8(x, mean);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[3] + i), average);
        costs.average = add_magnitudes(costs.average, average);

        // a + b - c needs more than 8 bits, so each half is widened to 16-bit lanes. The predictor
        // returns one of a, b or c, so packing back saturates nothing.
        __m128i low
            = paeth_predictor_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
        __m128i high
            = paeth_predictor_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
        __m128i paeth = _mm_sub_epi8(x, _mm_packus_epi16(low, high));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[4] + i), paeth);
        costs.paeth = add_magnitudes(costs.paeth, paeth);
    }
}

// Adds the two 64-bit lanes into one total.
std::uint64_t total(__m128i sums)
{
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums))
        + static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(sums, 8)));
}
#endif

#if VELKOR_PNG_AVX2
// The target attribute compiles AVX2 code without raising the whole file's baseline. These
// functions may run only after has_avx2 holds.
__attribute__((target("avx2"))) inline __m256i add_magnitudes_256(__m256i sums, __m256i v)
{
    __m256i magnitudes = _mm256_min_epu8(v, _mm256_sub_epi8(_mm256_setzero_si256(), v));
    return _mm256_add_epi64(sums, _mm256_sad_epu8(magnitudes, _mm256_setzero_si256()));
}

__attribute__((target("avx2"))) inline __m256i paeth_predictor_256(__m256i a, __m256i b, __m256i c)
{
    __m256i to_a = _mm256_sub_epi16(b, c);
    __m256i to_b = _mm256_sub_epi16(a, c);
    __m256i pa = _mm256_abs_epi16(to_a);
    __m256i pb = _mm256_abs_epi16(to_b);
    __m256i pc = _mm256_abs_epi16(_mm256_add_epi16(to_a, to_b));
    __m256i not_a = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
    __m256i not_b = _mm256_cmpgt_epi16(pb, pc);
    // The compare masks are all ones or all zeros across both bytes of a lane, so blending by each
    // byte's top bit picks whole 16-bit values.
    return _mm256_blendv_epi8(a, _mm256_blendv_epi8(b, c, not_b), not_a);
}

// The same as filter_vector, 32 bytes at a time; `end` - kBytesPerPixel is a multiple of 32.
__attribute__((target("avx2"))) void filter_vector_256(const std::uint8_t* row, const std::uint8_t* previous,
    std::size_t end, const std::array<std::uint8_t*, 5>& out, std::array<std::uint64_t, 5>& costs)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi8(1);
    // The sums stay in registers across the loop and are added to `costs` once at the end.
    __m256i sums[5] = { zero, zero, zero, zero, zero };
    for (std::size_t i = kBytesPerPixel; i < end; i += 32) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i - kBytesPerPixel));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(previous + i));
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(previous + i - kBytesPerPixel));
        __m256i mean = _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), ones));
        // Unpacking and packing both work within 128-bit lanes, so the bytes come back in order.
        __m256i low = paeth_predictor_256(
            _mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero), _mm256_unpacklo_epi8(c, zero));
        __m256i high = paeth_predictor_256(
            _mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero), _mm256_unpackhi_epi8(c, zero));
        const __m256i filtered[5] = { x, _mm256_sub_epi8(x, a), _mm256_sub_epi8(x, b), _mm256_sub_epi8(x, mean),
            _mm256_sub_epi8(x, _mm256_packus_epi16(low, high)) };
        for (std::size_t f = 0; f < 5; ++f) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[f] + i), filtered[f]);
            sums[f] = add_magnitudes_256(sums[f], filtered[f]);
        }
    }
    for (std::size_t f = 0; f < 5; ++f) {
        // Folds the upper 128 bits onto the lower, then the two 64-bit lanes into one number.
        __m128i folded = _mm_add_epi64(_mm256_castsi256_si128(sums[f]), _mm256_extracti128_si256(sums[f], 1));
        costs[f] += static_cast<std::uint64_t>(_mm_cvtsi128_si64(folded))
            + static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(folded, 8)));
    }
}

bool has_avx2()
{
    // The processor is queried once, on the first call; a function-local static is initialised
    // once, even across threads.
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

// A row copied inline: the Windows build's memcpy is msvcrt's, which under Wine copies at about 0.6 times
// glibc's speed.
__attribute__((target("avx2"))) void copy_row_256(std::uint8_t* out, const std::uint8_t* in, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32)
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(out + i), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
    // The tail is copied a pixel at a time, so `n` is taken to be whole pixels.
    for (; i < n; i += kBytesPerPixel)
        std::memcpy(out + i, in + i, kBytesPerPixel);
}
#endif

} // namespace

RowFilter filter_row(std::span<const std::uint8_t> row, std::span<const std::uint8_t> previous, std::uint8_t* out,
    std::span<std::uint8_t> scratch, FilterCode code, RowFilter guess)
{
    // The guessed filter is made in `out`, the other four in `scratch`; the winner is copied to `out` only
    // when it is another one. Neighbouring rows of a screen mostly win with the same filter.
    std::size_t n = row.size();
    std::array<std::uint8_t*, 5> candidates {};
    std::uint8_t* spare = scratch.data();
    for (std::size_t f = 0; f < candidates.size(); ++f)
        candidates[f] = f == static_cast<std::size_t>(guess) ? out : std::exchange(spare, spare + n);
    // Each pass adds to the costs, so they start at zero.
    std::array<std::uint64_t, 5> costs {};
    // A vector_end of 0 leaves the whole row, first pixel included, to filter_scalar.
    std::size_t vector_end = 0;
#if VELKOR_PNG_AVX2
    if (code == FilterCode::Fastest && n >= kBytesPerPixel + 32 && has_avx2()) {
        // A row of n=1000 gives 4 + 31 * 32 = 996, leaving bytes 996 to 999 to the scalar tail.
        vector_end = kBytesPerPixel + (n - kBytesPerPixel) / 32 * 32;
        // The first pixel is done by scalar code because its left and upper-left neighbours count
        // as zero.
        filter_scalar(row.data(), previous.data(), 0, kBytesPerPixel, candidates, costs);
        filter_vector_256(row.data(), previous.data(), vector_end, candidates, costs);
    }
#endif
#if VELKOR_PNG_SSE2
    // This runs only when the AVX2 path did not: for Sse2, and for Fastest on a processor without
    // AVX2 or with a row too short for 32 bytes. With n=1000 it stops at 4 + 62 * 16 = 996.
    if (code != FilterCode::Portable && vector_end == 0 && n >= kBytesPerPixel + 16) {
        vector_end = kBytesPerPixel + (n - kBytesPerPixel) / 16 * 16;
        filter_scalar(row.data(), previous.data(), 0, kBytesPerPixel, candidates, costs);
        VectorCosts sums;
        filter_vector(row.data(), previous.data(), vector_end, candidates, sums);
        costs[0] += total(sums.none);
        costs[1] += total(sums.sub);
        costs[2] += total(sums.up);
        costs[3] += total(sums.average);
        costs[4] += total(sums.paeth);
    }
#endif
    filter_scalar(row.data(), previous.data(), vector_end, n, candidates, costs);
    std::size_t best = 0;
    // The strict comparison breaks ties toward the lower filter number, so None beats Sub at equal
    // cost.
    for (std::size_t i = 1; i < costs.size(); ++i)
        if (costs[i] < costs[best])
            best = i;
    // When the guess wins, its bytes are already in `out` and no copy is made.
    if (candidates[best] == out)
        return static_cast<RowFilter>(best);
#if VELKOR_PNG_AVX2
    if (code == FilterCode::Fastest && has_avx2()) {
        copy_row_256(out, candidates[best], n);
        return static_cast<RowFilter>(best);
    }
#endif
    std::memcpy(out, candidates[best], n);
    return static_cast<RowFilter>(best);
}

} // namespace velkor::png_detail
