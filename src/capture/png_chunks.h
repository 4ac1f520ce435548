#pragma once
// The PNG file around the compressed rows: the signature, IHDR, the zlib stream's header and trailer in
// IDAT chunks, and IEND.

#include "capture/png_writer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velkor::png_detail {

inline constexpr std::array<std::uint8_t, 8> kSignature { 137, 80, 78, 71, 13, 10, 26, 10 };
// A chunk's length field is limited to 2^31 - 1.
inline constexpr std::size_t kMaxChunkData = 0x7fffffff;
// The zlib header: deflate with a 32 KiB window, the fastest level, no dictionary.
inline constexpr std::uint8_t kZlibHeader[2] = { 0x78, 0x01 };

void put_u32(std::uint8_t* out, std::uint32_t value);

using Pieces = std::vector<std::span<const std::uint8_t>>;
// The pieces as IDAT chunks of at most kMaxChunkData bytes each, written to `sink` piece by piece; false
// as soon as the sink says so.
bool emit_idat(const Pieces& pieces, PngSink& sink);

void append_chunk(std::vector<std::uint8_t>& png, const char (&type)[5], const std::uint8_t* data, std::size_t length);
// The signature and the IHDR chunk, in place of what `png` held.
void append_head(std::vector<std::uint8_t>& png, std::uint32_t width, std::uint32_t height);

// Why an image of this size cannot be a PNG, or nullopt.
std::optional<std::string> size_error(std::uint32_t width, std::uint32_t height);

} // namespace velkor::png_detail
