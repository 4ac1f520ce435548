#pragma once
// One strip's filtered bytes as a raw deflate run, by ISA-L or by zlib: byte-aligned and not final
// (a sync flush), or final for the image's last strip, so that the strips one after another make one
// deflate stream.

#include "capture/png_buffer.h"

#include <zlib.h>
#if VELKOR_PNG_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velkor::png_detail {

// A strip's compressed bytes, as its worker leaves them for the writing thread.
struct Strip {
    Buffer out;
    std::size_t size { 0 }; // compressed bytes in `out`
    std::uint32_t adler { 1 }; // Adler-32 of the strip's filtered bytes
    const char* error { nullptr };
};

// A worker's compressor state, kept from one strip to the next.
struct DeflateState {
    z_stream zlib {};
    bool zlib_ready { false };
#if VELKOR_PNG_ISAL
    std::unique_ptr<isal_zstream> isal;
    Buffer isal_level;
#endif

    DeflateState() = default;
    DeflateState(const DeflateState&) = delete;
    DeflateState& operator=(const DeflateState&) = delete;
    ~DeflateState();
    std::size_t held_bytes() const;

    // zlib's own figure for a 32 KiB window and memory level 8.
    static constexpr std::size_t kZlibStateBytes = 268 * 1024;
};

// `size` bytes from `data` appended to the strip's output; the error is a fixed text.
const char* zlib_strip(
    DeflateState& state, int level, const std::uint8_t* data, std::size_t size, bool last, Strip& strip);
#if VELKOR_PNG_ISAL
const char* isal_strip(
    DeflateState& state, int level, const std::uint8_t* data, std::size_t size, bool last, Strip& strip);
#endif

} // namespace velkor::png_detail
