/*
 * Builds the PNG framing around data that is already compressed. append_head replaces the output
 * with the signature and an IHDR for 8-bit RGBA without interlacing, and append_chunk adds one
 * chunk held in memory. emit_idat streams the compressed pieces to a sink as IDAT chunks without
 * copying them together. Each chunk is a big-endian length, a four-letter type, the data, and a
 * CRC-32 from libdeflate over the type and the data. size_error rejects sizes that PNG or size_t
 * cannot hold.
 */
#include "capture/png_chunks.h"

#include "capture/png_pixels.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace velkor::png_detail {

// Big-endian, the byte order of every PNG length, dimension and CRC.
void put_u32(std::uint8_t* out, std::uint32_t value)
{
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

bool emit_idat(const Pieces& pieces, PngSink& sink)
{
    auto emit = [&sink](std::span<const std::uint8_t> bytes) { return sink.write(bytes); };
    // The total fixes the chunk sizes up front; when there are no bytes at all, no IDAT chunk is
    // written.
    std::size_t total = 0;
    for (auto piece : pieces)
        total += piece.size();
    std::size_t piece = 0;
    std::size_t at = 0;
    // A chunk may span several pieces, and a piece may span several chunks, so `piece` and `at`
    // carry the read position across chunk boundaries. For pieces of 3 and 5 bytes, one 8-byte
    // chunk is written in two sink calls.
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
                // Extending the CRC one piece at a time gives the same value as one CRC over the
                // whole chunk's data.
                crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, from.data(), take));
            }
            left -= take;
            at += take;
            // Empty pieces are stepped past here too, since `at` (0) already equals their size.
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

std::optional<std::string> size_error(std::uint32_t width, std::uint32_t height)
{
    if (width == 0 || height == 0)
        return "PNG encoding failed: the image has no pixels";
    // IHDR allows each dimension to be at most 2^31 - 1.
    if (width > 0x7fffffffu || height > 0x7fffffffu)
        return "PNG encoding failed: the image is larger than PNG allows";
    // A row is one filter byte plus kBytesPerPixel per pixel. Dividing instead of multiplying
    // checks that rows times height fits in size_t without overflowing in the check itself.
    if (std::size_t(width) * kBytesPerPixel + 1 > std::numeric_limits<std::size_t>::max() / height)
        return "PNG encoding failed: the image is too large";
    return std::nullopt;
}

} // namespace velkor::png_detail
