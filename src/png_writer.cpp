#include "png_writer.h"

#include <libdeflate.h>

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

// Each cost loop reads the filtered bytes as signed and sums their magnitudes; written as plain loops so
// that the compiler can vectorise them (this file is built with -O3).
inline std::uint32_t magnitude(std::uint8_t value)
{
    auto signed_value = static_cast<std::int32_t>(static_cast<std::int8_t>(value));
    return static_cast<std::uint32_t>(signed_value < 0 ? -signed_value : signed_value);
}

std::uint32_t filter_none(const std::uint8_t* row, std::size_t n, std::uint8_t* out)
{
    std::uint32_t cost = 0;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = row[i];
        cost += magnitude(row[i]);
    }
    return cost;
}

std::uint32_t filter_sub(const std::uint8_t* row, std::size_t n, std::uint8_t* out)
{
    std::uint32_t cost = 0;
    for (std::size_t i = 0; i < kBytesPerPixel; ++i) {
        out[i] = row[i];
        cost += magnitude(out[i]);
    }
    for (std::size_t i = kBytesPerPixel; i < n; ++i) {
        auto value = static_cast<std::uint8_t>(row[i] - row[i - kBytesPerPixel]);
        out[i] = value;
        cost += magnitude(value);
    }
    return cost;
}

std::uint32_t filter_up(const std::uint8_t* row, const std::uint8_t* previous, std::size_t n, std::uint8_t* out)
{
    std::uint32_t cost = 0;
    for (std::size_t i = 0; i < n; ++i) {
        auto value = static_cast<std::uint8_t>(row[i] - previous[i]);
        out[i] = value;
        cost += magnitude(value);
    }
    return cost;
}

std::uint32_t filter_average(const std::uint8_t* row, const std::uint8_t* previous, std::size_t n, std::uint8_t* out)
{
    std::uint32_t cost = 0;
    for (std::size_t i = 0; i < kBytesPerPixel; ++i) {
        auto value = static_cast<std::uint8_t>(row[i] - (previous[i] >> 1));
        out[i] = value;
        cost += magnitude(value);
    }
    for (std::size_t i = kBytesPerPixel; i < n; ++i) {
        unsigned predictor = (unsigned(row[i - kBytesPerPixel]) + unsigned(previous[i])) >> 1;
        auto value = static_cast<std::uint8_t>(row[i] - predictor);
        out[i] = value;
        cost += magnitude(value);
    }
    return cost;
}

std::uint32_t filter_paeth(const std::uint8_t* row, const std::uint8_t* previous, std::size_t n, std::uint8_t* out)
{
    std::uint32_t cost = 0;
    // With no left neighbour, Paeth predicts from the byte above.
    for (std::size_t i = 0; i < kBytesPerPixel; ++i) {
        auto value = static_cast<std::uint8_t>(row[i] - previous[i]);
        out[i] = value;
        cost += magnitude(value);
    }
    for (std::size_t i = kBytesPerPixel; i < n; ++i) {
        std::int16_t a = row[i - kBytesPerPixel];
        std::int16_t b = previous[i];
        std::int16_t c = previous[i - kBytesPerPixel];
        std::int16_t to_a = static_cast<std::int16_t>(b - c); // p - a
        std::int16_t to_b = static_cast<std::int16_t>(a - c); // p - b
        std::int16_t pa = to_a < 0 ? static_cast<std::int16_t>(-to_a) : to_a;
        std::int16_t pb = to_b < 0 ? static_cast<std::int16_t>(-to_b) : to_b;
        std::int16_t sum = static_cast<std::int16_t>(to_a + to_b); // p - c
        std::int16_t pc = sum < 0 ? static_cast<std::int16_t>(-sum) : sum;
        std::int16_t predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        auto value = static_cast<std::uint8_t>(row[i] - predictor);
        out[i] = value;
        cost += magnitude(value);
    }
    return cost;
}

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
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = pixels + stride * y;
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t first = row[4 * x];
            row[4 * x] = row[4 * x + 2];
            row[4 * x + 2] = first;
        }
    }
}

namespace png_detail {

RowFilter filter_row(std::span<const std::uint8_t> row, std::span<const std::uint8_t> previous, std::uint8_t* out,
    std::span<std::uint8_t> scratch)
{
    // `scratch` holds four candidate rows; the best so far is kept and the winner copied to `out`.
    std::size_t n = row.size();
    std::array<std::uint8_t*, 5> candidates { out, scratch.data(), scratch.data() + n, scratch.data() + 2 * n,
        scratch.data() + 3 * n };
    std::array<std::uint32_t, 5> costs {
        filter_none(row.data(), n, candidates[0]),
        filter_sub(row.data(), n, candidates[1]),
        filter_up(row.data(), previous.data(), n, candidates[2]),
        filter_average(row.data(), previous.data(), n, candidates[3]),
        filter_paeth(row.data(), previous.data(), n, candidates[4]),
    };
    std::size_t best = 0;
    for (std::size_t i = 1; i < costs.size(); ++i)
        if (costs[i] < costs[best])
            best = i;
    if (best != 0)
        std::memcpy(out, candidates[best], n);
    return static_cast<RowFilter>(best);
}

} // namespace png_detail

Result<std::vector<std::uint8_t>> encode_png_rgba(const std::uint8_t* rgba, std::size_t stride, std::uint32_t width,
    std::uint32_t height, PngOptions options)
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
