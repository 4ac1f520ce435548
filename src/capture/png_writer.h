#pragma once
// A small, fast PNG encoder for screenshots: 8-bit RGBA (colour type 6), not interlaced, only the chunks
// IHDR, IDAT and IEND; a filter chosen per row. The rows are compressed in horizontal strips on a few
// worker threads, each strip a raw deflate run that ends byte-aligned (a sync flush), the last one final,
// so that together they make one zlib stream. An image in memory becomes one IDAT (more only past PNG's
// chunk limit); a streamed one is read in bands as the strips go and written one IDAT per strip, so that
// neither the image nor its PNG is ever held whole.

#include "platform/result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velkor {

namespace png_detail {
struct StripScheduler;
}

// Fastest: ISA-L's deflate, or literals alone for a strip that LZ77 would barely shorten; Zlib: zlib's, for
// comparison.
enum class PngCompressor { Fastest, Zlib };

struct PngOptions {
    PngCompressor compressor { PngCompressor::Fastest };
    int compression_level { 1 }; // 1 is the fastest; up to 3 for ISA-L, 9 for zlib
    unsigned threads { 0 }; // compressing threads; 0: one per core, at most 4
    // Filtered bytes per strip, rounded to whole rows. Every buffer of a streamed image is a few strips,
    // so a capture after the session let go faults in little afresh; each strip is a grab and a wake-up,
    // which cost the display server and us more than the compression gains from smaller ones.
    std::size_t strip_bytes { 256 * 1024 };
    // For tests: the strip whose compression fails as it would when memory runs out.
    std::optional<std::size_t> failing_strip;
};

// The byte order of the pixels handed to the encoder; the PNG is always red, green, blue, alpha.
// Bgrx: the fourth byte is padding, and the PNG's alpha is 255.
enum class PixelOrder { Rgba, Bgra, Bgrx };

// Where a streamed image's rows come from: bands of rows, each read by the encoder's workers while the
// next ones are fetched.
class PngRowSource {
public:
    struct Band {
        const std::uint8_t* pixels { nullptr }; // the band's first row
        std::size_t stride { 0 };
    };
    virtual ~PngRowSource() = default;
    // Room for `bands` bands of up to `rows` rows each, asked for before the first band.
    virtual Result<void> reserve(std::uint32_t rows, std::size_t bands) = 0;
    // Rows [first, first + count) into band `band`. They are only read, and only until the same band is
    // fetched again. The error is the source's text.
    virtual Result<Band> fetch(std::size_t band, std::uint32_t first, std::uint32_t count) = 0;
};

// Where a streamed PNG goes: its bytes in order, piece by piece. False stops the encoder; the sink keeps
// its own account of why.
class PngSink {
public:
    virtual ~PngSink() = default;
    virtual bool write(std::span<const std::uint8_t> bytes) = 0;
};

struct PngStreamError {
    enum class Kind { Encoding, Source, Sink };
    Kind kind { Kind::Encoding };
    std::string message; // the encoder's or the source's text; empty for the sink
};

// Keeps its worker threads and buffers from one image to the next, until release().
class PngEncoder final {
public:
    explicit PngEncoder(PngOptions options = {});
    ~PngEncoder();
    PngEncoder(const PngEncoder&) = delete;
    PngEncoder& operator=(const PngEncoder&) = delete;

    // `pixels` holds `height` rows of 4 * width bytes each, `stride` bytes apart; they are only read. The
    // PNG replaces the contents of `png`. The error is the encoder's text, whichever thread met it.
    Result<void> encode(const std::uint8_t* pixels, std::size_t stride, std::uint32_t width, std::uint32_t height,
        PixelOrder order, std::vector<std::uint8_t>& png);

    // The same image read from `source` and written to `sink` as it is encoded, the sink's first piece with
    // the first strip compressed. Whatever fails, no band is read any more once this returns.
    Result<void, PngStreamError> encode(
        PngRowSource& source, std::uint32_t width, std::uint32_t height, PixelOrder order, PngSink& sink);

    // Ends the worker threads and frees every buffer; the next encode starts again from nothing.
    void release();
    std::size_t held_bytes() const;
    unsigned running_threads() const;

private:
    png_detail::StripScheduler& prepare(std::uint32_t width, std::uint32_t height, PixelOrder order);
    PngOptions m_options;
    std::unique_ptr<png_detail::StripScheduler> m_scheduler;
};

// One image with an encoder of its own. `rgba` as for PngEncoder::encode.
Result<std::vector<std::uint8_t>> encode_png_rgba(
    const std::uint8_t* rgba, std::size_t stride, std::uint32_t width, std::uint32_t height, PngOptions options = {});

// Blue, green, red, x → red, green, blue, x for every pixel of `height` rows, `stride` bytes apart.
void swap_red_blue(std::uint8_t* pixels, std::size_t stride, std::uint32_t width, std::uint32_t height);

} // namespace velkor
