#include "capture/png_writer.h"

#include <libdeflate.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#define VELKOR_PNG_SSE2 1
#endif
#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32)
#include <immintrin.h>
// Built for AVX2 alongside the SSE2 baseline and chosen at run time.
#define VELKOR_PNG_AVX2 1
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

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
#endif

void put_u32(std::uint8_t* out, std::uint32_t value)
{
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

void append_chunk(std::vector<std::uint8_t>& png, const char (&type)[5], const std::uint8_t* data, std::size_t length)
{
    std::size_t at = png.size();
    png.resize(at + 12 + length);
    std::uint8_t* out = png.data() + at;
    put_u32(out, static_cast<std::uint32_t>(length));
    std::memcpy(out + 4, type, 4);
    if (length > 0)
        std::memcpy(out + 8, data, length);
    // The CRC covers the type and the data, not the length.
    auto crc = static_cast<std::uint32_t>(libdeflate_crc32(0, out + 4, length + 4));
    put_u32(out + 8 + length, crc);
}

struct CompressorDeleter {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};

} // namespace

void swap_red_blue(std::uint8_t* pixels, std::size_t stride, std::uint32_t width, std::uint32_t height)
{
    std::size_t row_bytes = std::size_t(width) * kBytesPerPixel;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = pixels + stride * y;
        std::size_t i = 0;
#if VELKOR_PNG_SSE2
        const __m128i keep = _mm_set1_epi32(static_cast<int>(0xff00ff00u));
        const __m128i low_byte = _mm_set1_epi32(0xff);
        for (; i + 16 <= row_bytes; i += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
            __m128i swapped = _mm_or_si128(_mm_and_si128(v, keep),
                _mm_or_si128(
                    _mm_and_si128(_mm_srli_epi32(v, 16), low_byte), _mm_slli_epi32(_mm_and_si128(v, low_byte), 16)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), swapped);
        }
#endif
        for (; i < row_bytes; i += kBytesPerPixel)
            std::swap(row[i], row[i + 2]);
    }
}

namespace png_detail {

RowFilter filter_row(std::span<const std::uint8_t> row, std::span<const std::uint8_t> previous, std::uint8_t* out,
    std::span<std::uint8_t> scratch, FilterCode code)
{
    // `scratch` holds four candidate rows; the best so far is kept and the winner copied to `out`.
    std::size_t n = row.size();
    std::array<std::uint8_t*, 5> candidates { out, scratch.data(), scratch.data() + n, scratch.data() + 2 * n,
        scratch.data() + 3 * n };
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
    if (best != 0)
        std::memcpy(out, candidates[best], n);
    return static_cast<RowFilter>(best);
}

} // namespace png_detail

Result<std::vector<std::uint8_t>> encode_png_rgba(
    const std::uint8_t* rgba, std::size_t stride, std::uint32_t width, std::uint32_t height, PngOptions options)
{
    if (width == 0 || height == 0)
        return fail(std::string("PNG encoding failed: the image has no pixels"));
    if (width > 0x7fffffffu || height > 0x7fffffffu)
        return fail(std::string("PNG encoding failed: the image is larger than PNG allows"));
    std::size_t row_bytes = std::size_t(width) * kBytesPerPixel;
    if (stride < row_bytes)
        return fail(std::string("PNG encoding failed: rows overlap"));
    std::size_t filtered_row = row_bytes + 1;
    if (filtered_row > std::numeric_limits<std::size_t>::max() / height)
        return fail(std::string("PNG encoding failed: the image is too large"));
    std::size_t filtered_size = filtered_row * height;

    // Uninitialised on purpose: every byte is written before it is read.
    std::unique_ptr<std::uint8_t[]> filtered(new (std::nothrow) std::uint8_t[filtered_size]);
    std::unique_ptr<std::uint8_t[]> scratch(new (std::nothrow) std::uint8_t[row_bytes * 5]);
    if (!filtered || !scratch)
        return fail(std::string("PNG encoding failed: out of memory"));
    std::uint8_t* zero_row = scratch.get() + row_bytes * 4;
    std::memset(zero_row, 0, row_bytes);
    std::span<std::uint8_t> candidates(scratch.get(), row_bytes * 4);

    const std::uint8_t* previous = zero_row;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = rgba + stride * y;
        std::uint8_t* out = filtered.get() + filtered_row * y;
        auto filter = png_detail::filter_row({ row, row_bytes }, { previous, row_bytes }, out + 1, candidates);
        out[0] = static_cast<std::uint8_t>(filter);
        previous = row;
    }

    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(std::clamp(options.compression_level, 0, 12)));
    if (!compressor)
        return fail(std::string("PNG encoding failed: no compressor"));
    std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filtered_size);
    std::unique_ptr<std::uint8_t[]> compressed(new (std::nothrow) std::uint8_t[bound]);
    if (!compressed)
        return fail(std::string("PNG encoding failed: out of memory"));
    std::size_t compressed_size
        = libdeflate_zlib_compress(compressor.get(), filtered.get(), filtered_size, compressed.get(), bound);
    if (compressed_size == 0)
        return fail(std::string("PNG encoding failed: compression failed"));
    filtered.reset();

    std::vector<std::uint8_t> png;
    std::size_t idat_count = (compressed_size + kMaxChunkData - 1) / kMaxChunkData;
    png.reserve(kSignature.size() + 25 + compressed_size + 12 * idat_count + 12);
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
    for (std::size_t at = 0; at < compressed_size; at += kMaxChunkData)
        append_chunk(png, "IDAT", compressed.get() + at, std::min(kMaxChunkData, compressed_size - at));
    append_chunk(png, "IEND", nullptr, 0);
    return png;
}

} // namespace velkor
