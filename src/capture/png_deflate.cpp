#include "capture/png_deflate.h"

#include <algorithm>
#include <limits>

namespace velkor::png_detail {

namespace {

// Room after the output so far for what `input` more bytes can become, with a margin.
bool reserve_output(Strip& strip, std::size_t input)
{
    return strip.out.reserve(strip.size + input + input / 8 + 4096, strip.size);
}

} // namespace

DeflateState::~DeflateState()
{
    if (zlib_ready)
        deflateEnd(&zlib);
}

std::size_t DeflateState::held_bytes() const
{
    std::size_t bytes = zlib_ready ? kZlibStateBytes : 0;
#if VELKOR_PNG_ISAL
    bytes += isal_level.capacity + (isal ? sizeof(isal_zstream) : 0);
#endif
    return bytes;
}

// zlib's raw deflate: a sync flush ends the run byte-aligned and not final, Z_FINISH ends the last one.
const char* zlib_strip(
    DeflateState& state, int level, const std::uint8_t* data, std::size_t size, bool last, Strip& strip)
{
    z_stream& stream = state.zlib;
    if (!state.zlib_ready) {
        stream = {};
        if (deflateInit2(&stream, std::clamp(level, 1, 9), Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return "out of memory";
        state.zlib_ready = true;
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
const char* isal_strip(
    DeflateState& state, int level, const std::uint8_t* data, std::size_t size, bool last, Strip& strip)
{
    level = std::clamp(level, 1, 3);
    // The large token buffers: fewer blocks, each with its Huffman tables to build, in a 256 KiB strip
    // (the 1080p painting compresses 8 % faster than with the small ones). A cold capture faults few of
    // their pages in again: the heap of the workers before has them.
    std::size_t level_bytes = level == 1 ? ISAL_DEF_LVL1_LARGE : level == 2 ? ISAL_DEF_LVL2_LARGE : ISAL_DEF_LVL3_LARGE;
    if (!state.isal)
        state.isal.reset(new (std::nothrow) isal_zstream);
    if (!state.isal || !state.isal_level.reserve(level_bytes))
        return "out of memory";
    isal_zstream& stream = *state.isal;
    isal_deflate_init(&stream);
    stream.level = static_cast<std::uint32_t>(level);
    stream.level_buf = state.isal_level.data.get();
    stream.level_buf_size = static_cast<std::uint32_t>(state.isal_level.capacity);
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

} // namespace velkor::png_detail
