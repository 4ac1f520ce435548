#pragma once
// One strip of an image on its worker: the strip's rows read from their band, converted and filtered into
// the worker's own buffer, then compressed into the strip's output.

#include "capture/png_buffer.h"
#include "capture/png_deflate.h"
#include "capture/png_writer.h"

#include <cstddef>
#include <cstdint>

namespace velkor::png_detail {

// What one compressing thread keeps: its compressor's state, the rows it converts and filters, and the
// filtered strip it hands to the compressor in one piece.
struct Worker {
    DeflateState deflate;
    std::size_t row_bytes { 0 };
    Buffer rows; // two converted rows, the zero row and four candidates
    Buffer filtered; // the strip's rows, each after its filter byte

    std::size_t held_bytes() const { return rows.capacity + filtered.capacity + deflate.held_bytes(); }
};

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

// Filters the job's rows into the worker's strip buffer: the job's band is read only until this returns.
// The error is a fixed text.
const char* filter_strip(Worker& worker, const Image& image, Job& job);
// Compresses the worker's filtered rows into the job's strip: literals alone where LZ77 would find little,
// else ISA-L's or zlib's deflate. The error is a fixed text.
const char* deflate_strip(Worker& worker, const Image& image, PngCompressor compressor, int level, Job& job);

} // namespace velkor::png_detail
