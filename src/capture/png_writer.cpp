#include "capture/png_writer.h"

#include <libdeflate.h>
#include <zlib.h>
#if VELKOR_PNG_ISAL
#include <isa-l/igzip_lib.h>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#define VELKOR_PNG_SSE2 1
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
// Built for AVX2 alongside the SSE2 baseline and chosen at run time, on Windows too (where the build
// assembles every aligned vector move as an unaligned one: GCC keeps the stack there 16-byte aligned only).
#define VELKOR_PNG_AVX2 1
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace velkor {

namespace {

constexpr std::size_t kBytesPerPixel = 4;
constexpr std::array<std::uint8_t, 8> kSignature { 137, 80, 78, 71, 13, 10, 26, 10 };
// A chunk's length field is limited to 2^31 - 1.
constexpr std::size_t kMaxChunkData = 0x7fffffff;

// A filtered byte's cost is its magnitude read as a signed byte.
inline std::uint32_t magnitude(std::uint8_t value)
{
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
    return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

// All five filters of bytes [begin, end) of a row; the bytes left of the first pixel count as zero.
void filter_scalar(const std::uint8_t* row, const std::uint8_t* previous, std::size_t begin, std::size_t end,
    const std::array<std::uint8_t*, 5>& out, std::array<std::uint64_t, 5>& costs)
{
    for (std::size_t i = begin; i < end; ++i) {
        std::uint8_t x = row[i];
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
    __m128i none = _mm_setzero_si128();
    __m128i sub = _mm_setzero_si128();
    __m128i up = _mm_setzero_si128();
    __m128i average = _mm_setzero_si128();
    __m128i paeth = _mm_setzero_si128();
};

// |(int8) v| summed into two 64-bit lanes: min(v, -v) read unsigned is the signed magnitude.
inline __m128i add_magnitudes(__m128i sums, __m128i v)
{
    __m128i magnitudes = _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v));
    return _mm_add_epi64(sums, _mm_sad_epu8(magnitudes, _mm_setzero_si128()));
}

inline __m128i abs_epi16(__m128i v)
{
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
    __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    __m128i not_b = _mm_cmpgt_epi16(pb, pc);
    __m128i b_or_c = _mm_or_si128(_mm_andnot_si128(not_b, b), _mm_and_si128(not_b, c));
    return _mm_or_si128(_mm_andnot_si128(not_a, a), _mm_and_si128(not_a, b_or_c));
}

// Filters bytes [kBytesPerPixel, end) where end - kBytesPerPixel is a multiple of 16.
void filter_vector(const std::uint8_t* row, const std::uint8_t* previous, std::size_t end,
    const std::array<std::uint8_t*, 5>& out, VectorCosts& costs)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi8(1);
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

        __m128i low
            = paeth_predictor_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
        __m128i high
            = paeth_predictor_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
        __m128i paeth = _mm_sub_epi8(x, _mm_packus_epi16(low, high));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[4] + i), paeth);
        costs.paeth = add_magnitudes(costs.paeth, paeth);
    }
}

std::uint64_t total(__m128i sums)
{
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums))
        + static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(sums, 8)));
}
#endif

#if VELKOR_PNG_AVX2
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
    return _mm256_blendv_epi8(a, _mm256_blendv_epi8(b, c, not_b), not_a);
}

// The same as filter_vector, 32 bytes at a time; `end` - kBytesPerPixel is a multiple of 32.
__attribute__((target("avx2"))) void filter_vector_256(const std::uint8_t* row, const std::uint8_t* previous,
    std::size_t end, const std::array<std::uint8_t*, 5>& out, std::array<std::uint64_t, 5>& costs)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi8(1);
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
        __m128i folded = _mm_add_epi64(_mm256_castsi256_si128(sums[f]), _mm256_extracti128_si256(sums[f], 1));
        costs[f] += static_cast<std::uint64_t>(_mm_cvtsi128_si64(folded))
            + static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(folded, 8)));
    }
}

bool has_avx2()
{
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
    for (; i < n; i += kBytesPerPixel)
        std::memcpy(out + i, in + i, kBytesPerPixel);
}
#endif

void put_u32(std::uint8_t* out, std::uint32_t value)
{
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

// Blue, green, red, x → red, green, blue, x for `bytes` bytes of whole pixels, x set to 255 when `opaque`;
// `out` may be `in`.
void swap_row(const std::uint8_t* in, std::uint8_t* out, std::size_t bytes, bool opaque = false)
{
    std::size_t i = 0;
#if VELKOR_PNG_SSE2
    const __m128i keep = _mm_set1_epi32(static_cast<int>(0xff00ff00u));
    const __m128i low_byte = _mm_set1_epi32(0xff);
    const __m128i alpha = _mm_set1_epi32(opaque ? static_cast<int>(0xff000000u) : 0);
    for (; i + 16 <= bytes; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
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

} // namespace

void swap_red_blue(std::uint8_t* pixels, std::size_t stride, std::uint32_t width, std::uint32_t height)
{
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = pixels + stride * y;
        swap_row(row, row, std::size_t(width) * kBytesPerPixel);
    }
}

namespace png_detail {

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
    std::array<std::uint64_t, 5> costs {};
    std::size_t vector_end = 0;
#if VELKOR_PNG_AVX2
    if (code == FilterCode::Fastest && n >= kBytesPerPixel + 32 && has_avx2()) {
        vector_end = kBytesPerPixel + (n - kBytesPerPixel) / 32 * 32;
        filter_scalar(row.data(), previous.data(), 0, kBytesPerPixel, candidates, costs);
        filter_vector_256(row.data(), previous.data(), vector_end, candidates, costs);
    }
#endif
#if VELKOR_PNG_SSE2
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
    for (std::size_t i = 1; i < costs.size(); ++i)
        if (costs[i] < costs[best])
            best = i;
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

} // namespace png_detail

namespace png_detail {

namespace {

constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kMaxCodeLengthBits = 7;
constexpr std::size_t kLiteralSymbols = 257; // the 256 bytes and the end of the block
constexpr unsigned kEndOfBlock = 256;
// The order deflate sends the code-length code's lengths in.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder { 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1,
    15 };

// Huffman code lengths of at most `limit` bits for `counts`; unused symbols get 0. The code is always
// complete, as inflaters require: a lone symbol gets a partner of the same length.
void huffman_lengths(const std::uint32_t* counts, std::size_t symbols, unsigned limit, std::uint8_t* lengths)
{
    std::array<std::uint16_t, kLiteralSymbols> order {};
    std::size_t used = 0;
    for (std::size_t s = 0; s < symbols; ++s) {
        lengths[s] = 0;
        if (counts[s] > 0)
            order[used++] = static_cast<std::uint16_t>(s);
    }
    if (used < 2) {
        const std::size_t lone = used == 1 ? order[0] : 0;
        lengths[lone] = 1;
        lengths[lone == 0 ? 1 : 0] = 1;
        return;
    }
    std::stable_sort(
        order.begin(), order.begin() + used, [&](std::uint16_t a, std::uint16_t b) { return counts[a] < counts[b]; });

    // Two queues: the leaves in order of weight, and the inner nodes, which are made in order of weight.
    std::array<std::uint64_t, 2 * kLiteralSymbols> weight {};
    std::array<std::uint16_t, 2 * kLiteralSymbols> parent {};
    for (std::size_t i = 0; i < used; ++i)
        weight[i] = counts[order[i]];
    std::size_t leaf = 0;
    std::size_t inner = used;
    for (std::size_t node = used; node < 2 * used - 1; ++node) {
        for (int child = 0; child < 2; ++child) {
            const bool take_leaf = leaf < used && (inner == node || weight[leaf] <= weight[inner]);
            std::size_t taken = take_leaf ? leaf++ : inner++;
            weight[node] += weight[taken];
            parent[taken] = static_cast<std::uint16_t>(node);
        }
    }
    // Depths from the root down; a leaf deeper than the limit is counted at the limit for now.
    std::array<unsigned, 2 * kLiteralSymbols> depth {};
    std::array<unsigned, kMaxCodeBits + 2> per_length {};
    for (std::size_t node = 2 * used - 2; node-- > 0;) {
        depth[node] = depth[parent[node]] + 1;
        if (node < used)
            ++per_length[std::min(depth[node], limit)];
    }
    // Kraft's sum in units of 2^-limit; clamping made it too large: lengthen the deepest codes below the
    // limit until it fits, then shorten the deepest ones while it stays within.
    std::uint64_t kraft = 0;
    for (unsigned l = 1; l <= limit; ++l)
        kraft += std::uint64_t(per_length[l]) << (limit - l);
    const std::uint64_t full = std::uint64_t(1) << limit;
    while (kraft > full) {
        unsigned l = limit - 1;
        while (per_length[l] == 0)
            --l;
        --per_length[l];
        ++per_length[l + 1];
        kraft -= std::uint64_t(1) << (limit - l - 1);
    }
    while (kraft < full) {
        unsigned l = limit;
        while (per_length[l] == 0)
            --l;
        --per_length[l];
        ++per_length[l - 1];
        kraft += std::uint64_t(1) << (limit - l);
    }
    // The longest codes to the rarest symbols.
    std::size_t next = 0;
    for (unsigned l = limit; l >= 1; --l)
        for (unsigned k = 0; k < per_length[l]; ++k)
            lengths[order[next++]] = static_cast<std::uint8_t>(l);
}

// Canonical codes for `lengths`, bit-reversed: deflate sends a code from its most significant bit.
void canonical_codes(const std::uint8_t* lengths, std::size_t symbols, std::uint16_t* codes)
{
    std::array<std::uint16_t, kMaxCodeBits + 1> per_length {};
    for (std::size_t s = 0; s < symbols; ++s)
        ++per_length[lengths[s]];
    per_length[0] = 0;
    std::array<std::uint16_t, kMaxCodeBits + 1> next {};
    for (unsigned l = 1, code = 0; l <= kMaxCodeBits; ++l) {
        code = (code + per_length[l - 1]) << 1;
        next[l] = static_cast<std::uint16_t>(code);
    }
    for (std::size_t s = 0; s < symbols; ++s) {
        unsigned code = next[lengths[s]]++;
        unsigned reversed = 0;
        for (unsigned b = 0; b < lengths[s]; ++b, code >>= 1)
            reversed = (reversed << 1) | (code & 1);
        codes[s] = static_cast<std::uint16_t>(reversed);
    }
}

// Bits into bytes, least significant first, 64 at a time; `out` has 8 bytes of room past what is written.
struct BitWriter {
    std::uint8_t* out;
    std::uint64_t bits { 0 };
    unsigned count { 0 };

    void put(std::uint64_t value, unsigned length)
    {
        bits |= value << count;
        count += length;
        flush();
    }
    void flush()
    {
        std::memcpy(out, &bits, 8); // little-endian targets only, as everything this builds for
        out += count >> 3;
        bits >>= count & ~7u;
        count &= 7;
    }
    void align()
    {
        count = (count + 7) & ~7u;
        flush();
    }
};

// The code lengths of the literals and the distance, run-length coded: (symbol, extra bits) pairs.
struct CodeLengthRuns {
    std::array<std::uint8_t, kLiteralSymbols + 1> symbol {};
    std::array<std::uint8_t, kLiteralSymbols + 1> extra {};
    std::size_t size { 0 };
};

CodeLengthRuns run_length_code(const std::uint8_t* lengths, std::size_t count)
{
    CodeLengthRuns runs;
    auto add = [&](unsigned symbol, unsigned extra) {
        runs.symbol[runs.size] = static_cast<std::uint8_t>(symbol);
        runs.extra[runs.size++] = static_cast<std::uint8_t>(extra);
    };
    for (std::size_t i = 0; i < count;) {
        const std::uint8_t length = lengths[i];
        std::size_t run = 1;
        while (i + run < count && lengths[i + run] == length)
            ++run;
        i += run;
        if (length == 0) {
            for (; run >= 11; run -= std::min<std::size_t>(run, 138))
                add(18, static_cast<unsigned>(std::min<std::size_t>(run, 138) - 11));
            if (run >= 3) {
                add(17, static_cast<unsigned>(run - 3));
                run = 0;
            }
        } else {
            add(length, 0);
            --run;
            for (; run >= 3; run -= std::min<std::size_t>(run, 6))
                add(16, static_cast<unsigned>(std::min<std::size_t>(run, 6) - 3));
        }
        for (; run > 0; --run)
            add(length, 0);
    }
    return runs;
}

constexpr std::array<unsigned, 19> kCodeLengthExtraBits { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7 };

} // namespace

std::array<std::uint32_t, 256> byte_histogram(std::span<const std::uint8_t> data)
{
    // Four tables, so that runs of one byte do not wait on the same counter.
    std::array<std::array<std::uint32_t, 256>, 4> counts {};
    const std::uint8_t* p = data.data();
    const std::uint8_t* end = p + data.size();
    for (; end - p >= 8; p += 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        ++counts[0][word & 0xff];
        ++counts[1][(word >> 8) & 0xff];
        ++counts[2][(word >> 16) & 0xff];
        ++counts[3][(word >> 24) & 0xff];
        ++counts[0][(word >> 32) & 0xff];
        ++counts[1][(word >> 40) & 0xff];
        ++counts[2][(word >> 48) & 0xff];
        ++counts[3][word >> 56];
    }
    for (; p < end; ++p)
        ++counts[0][*p];
    for (std::size_t b = 0; b < 256; ++b)
        counts[0][b] += counts[1][b] + counts[2][b] + counts[3][b];
    return counts[0];
}

LiteralBlock::LiteralBlock(const std::array<std::uint32_t, 256>& histogram)
{
    std::array<std::uint32_t, kLiteralSymbols> counts {};
    std::copy(histogram.begin(), histogram.end(), counts.begin());
    counts[kEndOfBlock] = 1;
    huffman_lengths(counts.data(), kLiteralSymbols, kMaxCodeBits, m_lengths.data());
    // The one distance code deflate asks for, never used.
    m_lengths[kLiteralSymbols] = 1;
    canonical_codes(m_lengths.data(), kLiteralSymbols, m_codes.data());

    auto runs = run_length_code(m_lengths.data(), m_lengths.size());
    std::array<std::uint32_t, 19> run_counts {};
    for (std::size_t i = 0; i < runs.size; ++i)
        ++run_counts[runs.symbol[i]];
    std::array<std::uint8_t, 19> run_lengths {};
    std::array<std::uint16_t, 19> run_codes {};
    huffman_lengths(run_counts.data(), run_counts.size(), kMaxCodeLengthBits, run_lengths.data());
    canonical_codes(run_lengths.data(), run_lengths.size(), run_codes.data());
    std::size_t sent = kCodeLengthOrder.size();
    while (sent > 4 && run_lengths[kCodeLengthOrder[sent - 1]] == 0)
        --sent;

    // The header after the three bits of the block's type: HLIT 257 codes, HDIST 1, HCLEN.
    auto put = [this](std::uint32_t value, unsigned length) {
        for (unsigned b = 0; b < length; ++b, value >>= 1) {
            if (m_header_bits % 8 == 0)
                m_header[m_header_bits / 8] = 0;
            m_header[m_header_bits / 8] |= static_cast<std::uint8_t>((value & 1) << (m_header_bits % 8));
            ++m_header_bits;
        }
    };
    put(0, 5);
    put(0, 5);
    put(static_cast<std::uint32_t>(sent - 4), 4);
    for (std::size_t i = 0; i < sent; ++i)
        put(run_lengths[kCodeLengthOrder[i]], 3);
    for (std::size_t i = 0; i < runs.size; ++i) {
        put(run_codes[runs.symbol[i]], run_lengths[runs.symbol[i]]);
        put(runs.extra[i], kCodeLengthExtraBits[runs.symbol[i]]);
    }

    m_bits = 3 + m_header_bits + m_lengths[kEndOfBlock];
    for (std::size_t b = 0; b < 256; ++b)
        m_bits += std::uint64_t(histogram[b]) * m_lengths[b];
    for (std::size_t b = 0; b < 256; ++b)
        m_entries[b] = m_codes[b] | std::uint32_t(m_lengths[b]) << 16;
}

std::size_t LiteralBlock::bound() const
{
    // The block, then at most an empty stored block's 3 bits and padding, its 4 bytes, and the writer's
    // 8 bytes of slack.
    return static_cast<std::size_t>(m_bits / 8) + 1 + 1 + 4 + 8;
}

std::size_t LiteralBlock::write(std::span<const std::uint8_t> data, bool last, std::uint8_t* out) const
{
    BitWriter writer { out };
    writer.put(last ? 5 : 4, 3); // BFINAL, then 2: dynamic Huffman codes
    for (unsigned i = 0; i < m_header_bits; i += 32)
        writer.put(get_bits(i, std::min(32u, m_header_bits - i)), std::min(32u, m_header_bits - i));

    // Three codes of at most 15 bits fit after the at most 7 left from the last flush.
    const std::uint8_t* p = data.data();
    const std::uint8_t* end = p + data.size();
    std::uint64_t bits = writer.bits;
    unsigned count = writer.count;
    std::uint8_t* to = writer.out;
    for (; end - p >= 3; p += 3) {
        const std::uint32_t a = m_entries[p[0]];
        const std::uint32_t b = m_entries[p[1]];
        const std::uint32_t c = m_entries[p[2]];
        // The three joined first, so that only one shift waits on the count.
        const unsigned ab = (a >> 16) + (b >> 16);
        bits |= (std::uint64_t(a & 0xffff) | std::uint64_t(b & 0xffff) << (a >> 16) | std::uint64_t(c & 0xffff) << ab)
            << count;
        count += ab + (c >> 16);
        std::memcpy(to, &bits, 8);
        to += count >> 3;
        bits >>= count & ~7u;
        count &= 7;
    }
    writer = { to, bits, count };
    for (; p < end; ++p)
        writer.put(m_codes[*p], m_lengths[*p]);
    writer.put(m_codes[kEndOfBlock], m_lengths[kEndOfBlock]);
    if (last) {
        writer.align();
        return static_cast<std::size_t>(writer.out - out);
    }
    // An empty stored block ends the run on a byte boundary, as a sync flush does.
    writer.put(0, 3);
    writer.align();
    static constexpr std::uint8_t kStoredEmpty[4] = { 0x00, 0x00, 0xff, 0xff };
    std::memcpy(writer.out, kStoredEmpty, 4);
    return static_cast<std::size_t>(writer.out - out) + 4;
}

std::uint32_t LiteralBlock::get_bits(unsigned from, unsigned length) const
{
    std::uint32_t value = 0;
    for (unsigned b = 0; b < length; ++b)
        value |= std::uint32_t((m_header[(from + b) / 8] >> ((from + b) % 8)) & 1) << b;
    return value;
}

} // namespace png_detail

namespace {

// A growable byte buffer that is never zero-filled: every byte is written before it is read.
struct Buffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t capacity { 0 };

    // Room for `size` bytes, keeping the first `used`.
    bool reserve(std::size_t size, std::size_t used = 0)
    {
        if (size <= capacity)
            return true;
        std::size_t grown = std::max(size, capacity + capacity / 2);
        std::unique_ptr<std::uint8_t[]> fresh(new (std::nothrow) std::uint8_t[grown]);
        if (!fresh)
            return false;
        if (used > 0)
            std::memcpy(fresh.get(), data.get(), used);
        data = std::move(fresh);
        capacity = grown;
        return true;
    }
};

struct Strip {
    Buffer out;
    std::size_t size { 0 }; // compressed bytes in `out`
    std::uint32_t adler { 1 }; // Adler-32 of the strip's filtered bytes
    const char* error { nullptr };
};

// What one compressing thread keeps: its compressor's state, the rows it converts and filters, and the
// filtered strip it hands to the compressor in one piece.
struct Worker {
    z_stream zlib {};
    bool zlib_ready { false };
#if VELKOR_PNG_ISAL
    std::unique_ptr<isal_zstream> isal;
    Buffer isal_level;
#endif
    std::size_t row_bytes { 0 };
    Buffer rows; // two converted rows, the zero row and four candidates
    Buffer filtered; // the strip's rows, each after its filter byte

    ~Worker()
    {
        if (zlib_ready)
            deflateEnd(&zlib);
    }
    std::size_t held_bytes() const
    {
        std::size_t bytes = rows.capacity + filtered.capacity + (zlib_ready ? kZlibStateBytes : 0);
#if VELKOR_PNG_ISAL
        bytes += isal_level.capacity + (isal ? sizeof(isal_zstream) : 0);
#endif
        return bytes;
    }

    // zlib's own figure for a 32 KiB window and memory level 8.
    static constexpr std::size_t kZlibStateBytes = 268 * 1024;
};

// Room after the output so far for what `input` more bytes can become, with a margin.
bool reserve_output(Strip& strip, std::size_t input)
{
    return strip.out.reserve(strip.size + input + input / 8 + 4096, strip.size);
}

// zlib's raw deflate: a sync flush ends the run byte-aligned and not final, Z_FINISH ends the last one.
const char* zlib_strip(Worker& worker, int level, const std::uint8_t* data, std::size_t size, bool last, Strip& strip)
{
    z_stream& stream = worker.zlib;
    if (!worker.zlib_ready) {
        stream = {};
        if (deflateInit2(&stream, std::clamp(level, 1, 9), Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return "out of memory";
        worker.zlib_ready = true;
    } else if (deflateReset(&stream) != Z_OK) {
        return "compression failed";
    }
    stream.next_in = const_cast<std::uint8_t*>(data);
    stream.avail_in = static_cast<uInt>(size);
    for (;;) {
        if (!reserve_output(strip, stream.avail_in))
            return "out of memory";
        std::size_t room = std::min<std::size_t>(strip.out.capacity - strip.size, std::numeric_limits<uInt>::max());
        stream.next_out = strip.out.data.get() + strip.size;
        stream.avail_out = static_cast<uInt>(room);
        int status = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
        strip.size += room - stream.avail_out;
        if (status == Z_STREAM_ERROR)
            return "compression failed";
        if (last ? status == Z_STREAM_END : stream.avail_in == 0 && stream.avail_out != 0)
            return nullptr;
    }
}

#if VELKOR_PNG_ISAL
// ISA-L's deflate, four to five times zlib's speed at its first levels: its sync flush too ends a run
// byte-aligned and not final.
const char* isal_strip(Worker& worker, int level, const std::uint8_t* data, std::size_t size, bool last, Strip& strip)
{
    level = std::clamp(level, 1, 3);
    // The large token buffers: fewer blocks, each with its Huffman tables to build, in a 256 KiB strip
    // (the 1080p painting compresses 8 % faster than with the small ones). A cold capture faults few of
    // their pages in again: the heap of the workers before has them.
    std::size_t level_bytes = level == 1 ? ISAL_DEF_LVL1_LARGE : level == 2 ? ISAL_DEF_LVL2_LARGE : ISAL_DEF_LVL3_LARGE;
    if (!worker.isal)
        worker.isal.reset(new (std::nothrow) isal_zstream);
    if (!worker.isal || !worker.isal_level.reserve(level_bytes))
        return "out of memory";
    isal_zstream& stream = *worker.isal;
    isal_deflate_init(&stream);
    stream.level = static_cast<std::uint32_t>(level);
    stream.level_buf = worker.isal_level.data.get();
    stream.level_buf_size = static_cast<std::uint32_t>(worker.isal_level.capacity);
    stream.gzip_flag = IGZIP_DEFLATE;
    stream.end_of_stream = last ? 1 : 0;
    stream.flush = last ? NO_FLUSH : SYNC_FLUSH;
    stream.next_in = const_cast<std::uint8_t*>(data);
    stream.avail_in = static_cast<std::uint32_t>(size);
    for (;;) {
        if (!reserve_output(strip, stream.avail_in))
            return "out of memory";
        std::size_t room
            = std::min<std::size_t>(strip.out.capacity - strip.size, std::numeric_limits<std::uint32_t>::max());
        stream.next_out = strip.out.data.get() + strip.size;
        stream.avail_out = static_cast<std::uint32_t>(room);
        int status = isal_deflate(&stream);
        strip.size += room - stream.avail_out;
        if (status != COMP_OK)
            return "compression failed";
        if (stream.avail_in == 0
            && (last ? stream.internal_state.state == ZSTATE_END
                     : stream.avail_out != 0 || stream.internal_state.state == ZSTATE_NEW_HDR))
            return nullptr;
    }
}
#endif

// One strip's place in the encoder's ring: the band its rows are read from and what its compression made.
struct Job {
    PngRowSource::Band band; // the row above the strip first, when there is one
    std::uint32_t first { 0 };
    std::uint32_t count { 0 };
    bool last { false };
    Strip strip;
    bool done { false };
    bool filtered { false }; // its band is no longer read: the source may fetch into it again
};

struct Image {
    std::uint32_t height { 0 };
    PixelOrder order { PixelOrder::Rgba };
    std::size_t row_bytes { 0 };
    std::uint32_t strip_rows { 0 };

    std::size_t strip_count() const { return (height + strip_rows - 1) / strip_rows; }
};

// Filters the job's rows into the worker's strip buffer: after this its band is not read any more.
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
    auto filter = above ? png_detail::RowFilter::Up : png_detail::RowFilter::None;
    for (std::uint32_t y = above; y < above + job.count; ++y, out += n + 1) {
        const std::uint8_t* row = row_at(y);
        filter = png_detail::filter_row(
            { row, n }, { previous, n }, out + 1, candidates, png_detail::FilterCode::Fastest, filter);
        out[0] = static_cast<std::uint8_t>(filter);
        previous = row;
    }
    return nullptr;
}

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

// Compresses the job's filtered rows into its strip.
const char* deflate_strip(Worker& worker, const Image& image, PngCompressor compressor, int level, Job& job)
{
    const std::size_t size = std::size_t(job.count) * (image.row_bytes + 1);
    Strip& strip = job.strip;
    strip.adler = static_cast<std::uint32_t>(libdeflate_adler32(1, worker.filtered.data.get(), size));
    strip.size = 0;
    if (compressor == PngCompressor::Fastest && size <= std::numeric_limits<std::uint32_t>::max()) {
        std::span<const std::uint8_t> data(worker.filtered.data.get(), size);
        if (literals_will_do(data)) {
            const png_detail::LiteralBlock block(png_detail::byte_histogram(data));
            if (!strip.out.reserve(block.bound()))
                return "out of memory";
            strip.size = block.write(data, job.last, strip.out.data.get());
            return nullptr;
        }
    }
#if VELKOR_PNG_ISAL
    if (compressor == PngCompressor::Fastest)
        return isal_strip(worker, level, worker.filtered.data.get(), size, job.last, strip);
#else
    (void)compressor;
#endif
    return zlib_strip(worker, level, worker.filtered.data.get(), size, job.last, strip);
}

unsigned default_threads()
{
    unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, 4u);
}

} // namespace

struct PngEncoder::State {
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

    void run_worker(unsigned index)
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

    void start(unsigned count)
    {
        while (workers.size() < count)
            workers.push_back(std::make_unique<Worker>());
        for (unsigned i = static_cast<unsigned>(threads.size()); i < count; ++i)
            threads.emplace_back([this, i] { run_worker(i); });
    }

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

    ~State()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        work_ready.notify_all();
        for (auto& thread : threads)
            thread.join();
    }
};

namespace {

using Pieces = std::vector<std::span<const std::uint8_t>>;

// The pieces as IDAT chunks of at most kMaxChunkData bytes each, handed to `emit` piece by piece; false
// as soon as `emit` says so.
template<typename Emit>
bool emit_idat(const Pieces& pieces, Emit&& emit)
{
    std::size_t total = 0;
    for (auto piece : pieces)
        total += piece.size();
    std::size_t piece = 0;
    std::size_t at = 0;
    for (std::size_t written = 0; written < total;) {
        std::size_t length = std::min(kMaxChunkData, total - written);
        std::uint8_t head[8];
        put_u32(head, static_cast<std::uint32_t>(length));
        std::memcpy(head + 4, "IDAT", 4);
        if (!emit(std::span<const std::uint8_t>(head, 8)))
            return false;
        // The CRC covers the type and the data, not the length.
        auto crc = static_cast<std::uint32_t>(libdeflate_crc32(0, head + 4, 4));
        for (std::size_t left = length; left > 0;) {
            std::span<const std::uint8_t> from = pieces[piece].subspan(at);
            std::size_t take = std::min(left, from.size());
            if (take > 0) {
                if (!emit(from.first(take)))
                    return false;
                crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, from.data(), take));
            }
            left -= take;
            at += take;
            if (at == pieces[piece].size()) {
                ++piece;
                at = 0;
            }
        }
        std::uint8_t tail[4];
        put_u32(tail, crc);
        if (!emit(std::span<const std::uint8_t>(tail, 4)))
            return false;
        written += length;
    }
    return true;
}

void append_chunk(std::vector<std::uint8_t>& png, const char (&type)[5], const std::uint8_t* data, std::size_t length)
{
    std::uint8_t head[8];
    put_u32(head, static_cast<std::uint32_t>(length));
    std::memcpy(head + 4, type, 4);
    png.insert(png.end(), head, head + 8);
    auto crc = static_cast<std::uint32_t>(libdeflate_crc32(0, head + 4, 4));
    // libdeflate answers 0 for a null buffer, whatever the CRC so far.
    if (length > 0) {
        png.insert(png.end(), data, data + length);
        crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, data, length));
    }
    std::uint8_t tail[4];
    put_u32(tail, crc);
    png.insert(png.end(), tail, tail + 4);
}

// The signature and the IHDR chunk.
void append_head(std::vector<std::uint8_t>& png, std::uint32_t width, std::uint32_t height)
{
    png.assign(kSignature.begin(), kSignature.end());
    std::array<std::uint8_t, 13> header {};
    put_u32(header.data(), width);
    put_u32(header.data() + 4, height);
    header[8] = 8; // bit depth
    header[9] = 6; // colour type: truecolour with alpha
    header[10] = 0; // deflate
    header[11] = 0; // adaptive filtering
    header[12] = 0; // not interlaced
    append_chunk(png, "IHDR", header.data(), header.size());
}

// The zlib header: deflate with a 32 KiB window, the fastest level, no dictionary.
constexpr std::uint8_t kZlibHeader[2] = { 0x78, 0x01 };

std::optional<std::string> size_error(std::uint32_t width, std::uint32_t height)
{
    if (width == 0 || height == 0)
        return "PNG encoding failed: the image has no pixels";
    if (width > 0x7fffffffu || height > 0x7fffffffu)
        return "PNG encoding failed: the image is larger than PNG allows";
    if (std::size_t(width) * kBytesPerPixel + 1 > std::numeric_limits<std::size_t>::max() / height)
        return "PNG encoding failed: the image is too large";
    return std::nullopt;
}

// The Adler-32 of the filtered rows so far, with the next strip's (of `rows` rows) after them.
std::uint32_t add_adler(std::uint32_t adler, std::size_t strip, const Job& job, std::size_t filtered_row)
{
    if (strip == 0)
        return job.strip.adler;
    return static_cast<std::uint32_t>(
        adler32_combine(adler, job.strip.adler, static_cast<z_off_t>(std::size_t(job.count) * filtered_row)));
}

} // namespace

PngEncoder::PngEncoder(PngOptions options)
    : m_options(options)
{
}

PngEncoder::~PngEncoder() = default;

void PngEncoder::release()
{
    m_state.reset();
}

std::size_t PngEncoder::held_bytes() const
{
    if (!m_state)
        return 0;
    std::size_t bytes = 0;
    for (const auto& job : m_state->jobs)
        bytes += job.strip.out.capacity;
    for (const auto& worker : m_state->workers)
        bytes += worker->held_bytes();
    return bytes;
}

unsigned PngEncoder::running_threads() const
{
    return m_state ? static_cast<unsigned>(m_state->threads.size()) : 0;
}

PngEncoder::State& PngEncoder::prepare(std::uint32_t width, std::uint32_t height, PixelOrder order)
{
    if (!m_state)
        m_state = std::make_unique<State>();
    State& state = *m_state;
    const std::size_t row_bytes = std::size_t(width) * kBytesPerPixel;
    state.image = { height, order, row_bytes,
        static_cast<std::uint32_t>(std::clamp<std::size_t>(m_options.strip_bytes / (row_bytes + 1), 1, height)) };
    state.compressor = m_options.compressor;
    state.level = m_options.compression_level;
    state.failing_strip = m_options.failing_strip;
    state.start(m_options.threads ? m_options.threads : default_threads());
    return state;
}

Result<void> PngEncoder::encode(const std::uint8_t* pixels, std::size_t stride, std::uint32_t width,
    std::uint32_t height, PixelOrder order, std::vector<std::uint8_t>& png)
{
    if (auto error = size_error(width, height))
        return fail(std::move(*error));
    if (stride < std::size_t(width) * kBytesPerPixel)
        return fail(std::string("PNG encoding failed: rows overlap"));

    try {
        State& state = prepare(width, height, order);
        const std::size_t filtered_row = state.image.row_bytes + 1;
        // Every strip at once, each read where it lies; the chunk is written once all are done.
        std::uint32_t adler = 1;
        auto ran = state.run(
            state.image.strip_count(), 0,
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
        pieces.emplace_back(kZlibHeader, 2);
        for (const Job& job : state.jobs)
            pieces.emplace_back(job.strip.out.data.get(), job.strip.size);
        std::uint8_t trailer[4];
        put_u32(trailer, adler);
        pieces.emplace_back(trailer, 4);

        std::size_t stream_size = 0;
        for (auto piece : pieces)
            stream_size += piece.size();
        std::size_t idat_count = (stream_size + kMaxChunkData - 1) / kMaxChunkData;
        png.clear();
        png.reserve(kSignature.size() + 25 + stream_size + 12 * idat_count + 12);
        append_head(png, width, height);
        emit_idat(pieces, [&png](std::span<const std::uint8_t> bytes) {
            png.insert(png.end(), bytes.begin(), bytes.end());
            return true;
        });
        append_chunk(png, "IEND", nullptr, 0);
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
    if (auto error = size_error(width, height))
        return encoding_error(std::move(*error));

    try {
        State& state = prepare(width, height, order);
        const std::size_t filtered_row = state.image.row_bytes + 1;
        const std::size_t strip_count = state.image.strip_count();
        // Enough strips ahead that every worker has one while the next band is fetched and the oldest
        // waits to be written.
        const std::size_t ring = std::min(strip_count, state.threads.size() + 2);
        // Two bands: one fetched into while a worker filters the other. The source's bands are what a
        // capture shares with the display server, which faults each page in afresh after the session let go.
        // On Windows they are the program's own bitmap, which nobody else faults in; there one band per strip
        // in flight spares the wake-ups that reusing a band takes, which cost most under Wine.
#if defined(__linux__)
        const std::size_t bands = std::min<std::size_t>(ring, 2);
#else
        const std::size_t bands = 0;
#endif
        auto reserved = source.reserve(state.image.strip_rows + (strip_count > 1 ? 1 : 0), bands > 0 ? bands : ring);
        if (!reserved)
            return fail(PngStreamError { PngStreamError::Kind::Source, std::move(reserved).error() });

        auto to_sink = [&sink](std::span<const std::uint8_t> bytes) { return sink.write(bytes); };
        std::vector<std::uint8_t> head;
        append_head(head, width, height);
        if (!sink.write(head))
            return fail(PngStreamError { PngStreamError::Kind::Sink, {} });
        std::uint32_t adler = 1;
        auto ran = state.run(
            ring, bands,
            [&](std::size_t band, std::uint32_t first, std::uint32_t rows) { return source.fetch(band, first, rows); },
            [&](const Job& job, std::size_t strip) {
                adler = add_adler(adler, strip, job, filtered_row);
                Pieces pieces;
                if (strip == 0)
                    pieces.emplace_back(kZlibHeader, 2);
                pieces.emplace_back(job.strip.out.data.get(), job.strip.size);
                std::uint8_t trailer[4];
                if (job.last) {
                    put_u32(trailer, adler);
                    pieces.emplace_back(trailer, 4);
                }
                return emit_idat(pieces, to_sink);
            });
        if (!ran)
            return ran;
        std::vector<std::uint8_t> end;
        append_chunk(end, "IEND", nullptr, 0);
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
