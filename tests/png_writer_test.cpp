// The PNG writer against an independent decoder (libpng): every image decodes to exactly its pixels.

#include "capture/png_writer.h"
#include "capture/png_literal_block.h"
#include "capture/png_row_filter.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <cstring>
#include <random>
#include <set>
#include <string>

namespace {

using velkor::encode_png_rgba;

// An image as the tests build it: four bytes per pixel with rows back to back, so a pixel sits at
// (y * width + x) * 4 and the stride is width * 4.
struct Image {
    std::uint32_t width;
    std::uint32_t height;
    std::vector<std::uint8_t> rgba; // tightly packed
};

// The order of the first three matters: Mixed casts y / 4 % 3 to a Content, so it cycles through
// Noise, Gradient and Flat.
enum class Content { Noise, Gradient, Flat, Mixed, Photograph };

// Mixed: bands that each favour a different row filter, so every filter's inverse is exercised.
Image make_image(std::uint32_t width, std::uint32_t height, Content content, std::uint32_t seed = 7)
{
    // The size is computed in std::size_t, so width * height * 4 is not limited to 32 bits.
    Image image { width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4) };
    // A fixed seed makes every call with the same arguments produce the same bytes.
    std::mt19937 random(seed);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &image.rgba[(std::size_t(y) * width + x) * 4];
            // Mixed picks a kind for each row; every other content uses one kind for the whole
            // image.
            Content kind = content;
            if (content == Content::Mixed)
                kind = static_cast<Content>(y / 4 % 3);
            switch (kind) {
            case Content::Noise:
                for (int c = 0; c < 4; ++c)
                    p[c] = static_cast<std::uint8_t>(random());
                break;
            case Content::Photograph: // smooth shades with a little grain, as a camera gives
                for (int c = 0; c < 3; ++c)
                    p[c] = static_cast<std::uint8_t>((x * (c + 1) + y * (3 - c)) / 4 + random() % 7);
                p[3] = 255;
                break;
            case Content::Gradient:
                // The casts wrap, so the values repeat every 256 steps. Alpha falls with x, so a
                // non-opaque alpha channel has to survive the round trip.
                p[0] = static_cast<std::uint8_t>(x * 3 + y);
                p[1] = static_cast<std::uint8_t>(y * 5);
                p[2] = static_cast<std::uint8_t>(x ^ y);
                p[3] = static_cast<std::uint8_t>(255 - x);
                break;
            // Flat, and any other kind, gets one opaque colour for every pixel.
            default:
                p[0] = 40;
                p[1] = 90;
                p[2] = 200;
                p[3] = 255;
            }
        }
    }
    return image;
}

struct Decoded {
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    std::vector<std::uint8_t> rgba;
    std::string error;
};

// Decodes with libpng's simplified API into packed RGBA. On failure, error holds libpng's message
// and width and height stay 0, so callers check error first.
Decoded decode_with_libpng(const std::vector<std::uint8_t>& png)
{
    Decoded decoded;
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    // Reading the header fills in the size and the file's own format. Only after that can the
    // output format be set and the buffer sized.
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        decoded.error = image.message;
        return decoded;
    }
    // Asking for RGBA makes libpng convert whatever the file stores, so the comparison is against
    // pixels, not against the stored layout.
    image.format = PNG_FORMAT_RGBA;
    decoded.rgba.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 tells libpng the rows are packed at their minimal width, which matches
    // Image::rgba.
    if (!png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr)) {
        decoded.error = image.message;
        return decoded;
    }
    decoded.width = image.width;
    decoded.height = image.height;
    return decoded;
}

// Reads a big-endian 32-bit value, the byte order PNG uses for chunk lengths and IHDR fields. For
// the bytes 0, 0, 1, 44 it gives 300.
std::uint32_t read_u32(const std::uint8_t* p)
{
    return (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

struct Chunk {
    std::string type;
    std::vector<std::uint8_t> data;
};

// Walks the chunks after the 8-byte signature. Each chunk is a 4-byte length, a 4-byte type, its
// data and a 4-byte CRC, hence the step of 12 + length. CRCs are not checked here; libpng checks
// them.
std::vector<Chunk> chunks_of(const std::vector<std::uint8_t>& png)
{
    std::vector<Chunk> chunks;
    // The loop stops once fewer than 12 bytes remain, which is the size of a chunk with no data,
    // such as IEND.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        std::uint32_t length = read_u32(&png[at]);
        Chunk chunk { std::string(reinterpret_cast<const char*>(&png[at + 4]), 4),
            std::vector<std::uint8_t>(png.begin() + at + 8, png.begin() + at + 8 + length) };
        chunks.push_back(std::move(chunk));
        at += 12 + length;
    }
    return chunks;
}

struct RoundTripCase {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    Content content;
};

// Runs the round-trip test once for each RoundTripCase listed in INSTANTIATE_TEST_SUITE_P below.
class PngRoundTrip : public ::testing::TestWithParam<RoundTripCase> { };

TEST_P(PngRoundTrip, DecodesToTheSamePixelsWithOnlyTheThreeChunks)
{
    const auto& param = GetParam();
    Image image = make_image(param.width, param.height, param.content);
    // The stride is exactly width * 4, the packed layout; padded rows are covered by
    // RowPaddingBeyondTheWidthIsIgnored.
    auto png = encode_png_rgba(image.rgba.data(), std::size_t(param.width) * 4, param.width, param.height);
    ASSERT_TRUE(png.ok()) << png.error();

    static constexpr std::array<std::uint8_t, 8> kSignature { 137, 80, 78, 71, 13, 10, 26, 10 };
    // The signature must come first, before any chunk is parsed.
    ASSERT_TRUE(std::equal(kSignature.begin(), kSignature.end(), png->begin()));
    auto chunks = chunks_of(*png);
    // Exactly three chunks means this one-shot form puts the whole compressed image in a single
    // IDAT.
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[1].type, "IDAT");
    EXPECT_EQ(chunks[2].type, "IEND");
    // IHDR holds 13 bytes: width and height as 32-bit values, then one byte each for bit depth,
    // colour type, compression, filter and interlace.
    ASSERT_EQ(chunks[0].data.size(), 13u);
    EXPECT_EQ(read_u32(chunks[0].data.data()), param.width);
    EXPECT_EQ(read_u32(chunks[0].data.data() + 4), param.height);
    EXPECT_EQ(chunks[0].data[8], 8); // bit depth
    EXPECT_EQ(chunks[0].data[9], 6); // RGBA
    EXPECT_EQ(chunks[0].data[12], 0); // not interlaced

    // libpng checks every CRC and the zlib stream's checksum.
    Decoded decoded = decode_with_libpng(*png);
    ASSERT_TRUE(decoded.error.empty()) << decoded.error;
    EXPECT_EQ(decoded.width, param.width);
    EXPECT_EQ(decoded.height, param.height);
    // The whole RGBA buffer is compared byte for byte, so a wrong filter inverse, a lost row or
    // swapped channels all fail.
    EXPECT_TRUE(decoded.rgba == image.rgba);
}

// Each instance is named after its case's name field. The sizes include a single pixel, a single
// column, a single row and odd widths.
INSTANTIATE_TEST_SUITE_P(Images, PngRoundTrip,
    ::testing::Values(RoundTripCase { "OnePixel", 1, 1, Content::Noise },
        RoundTripCase { "OneColumn", 1, 37, Content::Gradient }, RoundTripCase { "OneRow", 333, 1, Content::Gradient },
        RoundTripCase { "OddNoise", 97, 31, Content::Noise }, RoundTripCase { "Flat", 640, 48, Content::Flat },
        RoundTripCase { "Mixed", 259, 120, Content::Mixed },
        RoundTripCase { "Photograph", 300, 200, Content::Photograph }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PngWriter, EveryRowFilterIsUsedAndDecodesCorrectly)
{
    Image image = make_image(259, 120, Content::Mixed);
    auto png = encode_png_rgba(image.rgba.data(), 259 * 4, 259, 120);
    ASSERT_TRUE(png.ok());
    auto chunks = chunks_of(*png);
    ASSERT_EQ(chunks[1].type, "IDAT");

    // Each filtered row is one filter-type byte followed by 259 * 4 pixel bytes, so the filter
    // byte of row y sits at y * row.
    std::size_t row = 259 * 4 + 1;
    std::vector<std::uint8_t> raw(row * 120);
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    // With no actual-size pointer, libdeflate succeeds only if the stream fills raw exactly, so
    // the row count is checked as well.
    auto result = libdeflate_zlib_decompress(
        decompressor, chunks[1].data.data(), chunks[1].data.size(), raw.data(), raw.size(), nullptr);
    libdeflate_free_decompressor(decompressor);
    ASSERT_EQ(result, LIBDEFLATE_SUCCESS);
    // Collects the filter byte of every row; PNG's five filter types are numbered 0 to 4.
    std::set<int> filters;
    for (std::size_t y = 0; y < 120; ++y)
        filters.insert(raw[y * row]);
    // With all five in the stream, the round trip above proves each filter's arithmetic.
    EXPECT_EQ(filters, (std::set<int> { 0, 1, 2, 3, 4 }));
    EXPECT_TRUE(decode_with_libpng(*png).rgba == image.rgba);
}

// The portable path is the reference. For each width and trial, the Sse2 and Fastest paths, under
// each of the five guesses, must return the same filter and write the same bytes.
TEST(PngWriter, VectorFiltersMatchThePortableOnes)
{
    using velkor::png_detail::filter_row;
    using velkor::png_detail::FilterCode;
    using velkor::png_detail::RowFilter;
    std::mt19937 random(11);
    // Widths around the vector block sizes, so that every head and tail length occurs.
    for (std::size_t width : { 1, 4, 5, 8, 9, 12, 13, 17, 33, 64, 101 }) {
        for (int trial = 0; trial < 40; ++trial) {
            std::size_t n = width * 4;
            std::vector<std::uint8_t> row(n), previous(n);
            // Small differences as well as wild ones, so that each filter wins somewhere.
            int spread = trial % 4 == 0 ? 256 : 1 << (trial % 8);
            // A random base for the whole row, so values land anywhere in 0 to 255 and the sums
            // below wrap.
            std::uint8_t base = static_cast<std::uint8_t>(random());
            // spread is 256 on every fourth trial and 1 << (trial % 8) otherwise. For trial 5 it
            // is 32, so each byte of previous lies within 31 of base, and each byte of row within
            // 31 of the byte above it.
            for (std::size_t i = 0; i < n; ++i) {
                previous[i] = static_cast<std::uint8_t>(base + random() % spread);
                // Every fourth byte is 255, as an opaque alpha channel would be.
                row[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : previous[i] + random() % spread);
            }
            // Four row lengths of working space, shared by every call below.
            std::vector<std::uint8_t> scratch(4 * n);
            std::vector<std::uint8_t> expected(n);
            // The portable call fixes both the filter expected from every other path and the bytes
            // they must write.
            auto expected_filter = filter_row(row, previous, expected.data(), scratch, FilterCode::Portable);
            // Whichever filter is guessed to win, right or wrong, the row comes out the same.
            for (auto code : { FilterCode::Portable, FilterCode::Sse2, FilterCode::Fastest })
                for (int guess = 0; guess < 5; ++guess) {
                    std::vector<std::uint8_t> out(n);
                    // RowFilter(guess) turns 0 to 4 directly into the filter enumeration. A wrong
                    // guess may change the path taken but never the filter returned.
                    EXPECT_EQ(filter_row(row, previous, out.data(), scratch, code, RowFilter(guess)), expected_filter)
                        << width << " guessing " << guess;
                    EXPECT_EQ(out, expected) << width << " guessing " << guess;
                }
        }
    }
}

TEST(PngWriter, RowPaddingBeyondTheWidthIsIgnored)
{
    Image image = make_image(50, 20, Content::Noise);
    // Each row carries 24 extra bytes after its 200 pixel bytes. Filling them with 0xAB makes any
    // padding that reached the output show up as a mismatch.
    std::size_t stride = 50 * 4 + 24;
    std::vector<std::uint8_t> padded(stride * 20, 0xAB);
    for (std::uint32_t y = 0; y < 20; ++y)
        std::memcpy(&padded[stride * y], &image.rgba[std::size_t(y) * 200], 200);
    // The encoder gets the padded stride, so it must step from row to row by stride yet read only
    // width * 4 bytes of each row.
    auto png = encode_png_rgba(padded.data(), stride, 50, 20);
    ASSERT_TRUE(png.ok());
    EXPECT_TRUE(decode_with_libpng(*png).rgba == image.rgba);
}

TEST(PngWriter, RefusesImagesWithoutPixels)
{
    std::uint8_t pixel[4] = {};
    for (auto [width, height] : { std::pair { 0u, 5u }, std::pair { 5u, 0u } }) {
        // The stride is 4 * width, which is 0 for a zero width. Either zero dimension must fail
        // with this message instead of producing a file.
        auto png = encode_png_rgba(pixel, 4 * width, width, height);
        ASSERT_FALSE(png.ok());
        EXPECT_EQ(png.error(), "PNG encoding failed: the image has no pixels");
    }
}

// Swaps bytes 0 and 2 of every pixel, turning RGBA into BGRA and back; the size must be a multiple
// of four.
std::vector<std::uint8_t> bgra_of(const std::vector<std::uint8_t>& rgba)
{
    std::vector<std::uint8_t> bgra(rgba);
    for (std::size_t i = 0; i < bgra.size(); i += 4)
        std::swap(bgra[i], bgra[i + 2]);
    return bgra;
}

// The zlib stream of the IDAT chunks, inflated by libdeflate, which checks the Adler-32 of the whole.
bool stream_is_valid(const std::vector<std::uint8_t>& png, std::size_t filtered_size)
{
    // Joins the data of every IDAT chunk in order, since a streamed image may split its zlib
    // stream across several chunks.
    std::vector<std::uint8_t> stream;
    for (const auto& chunk : chunks_of(png))
        if (chunk.type == "IDAT")
            stream.insert(stream.end(), chunk.data.begin(), chunk.data.end());
    // filtered_size is (width * 4 + 1) * height: the pixel bytes plus one filter byte per row. For
    // 97 x 31 that is 389 * 31 = 12059.
    std::vector<std::uint8_t> raw(filtered_size);
    std::size_t actual = 0;
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    auto result
        = libdeflate_zlib_decompress(decompressor, stream.data(), stream.size(), raw.data(), raw.size(), &actual);
    libdeflate_free_decompressor(decompressor);
    // Given an actual-size pointer, libdeflate also succeeds on shorter output, so the size is
    // compared too.
    return result == LIBDEFLATE_SUCCESS && actual == filtered_size;
}

// Strips of one row, of a few rows and of the whole image, on one thread and on several, with both
// compressors and both pixel orders: every image decodes to exactly its pixels, across every boundary.
TEST(PngEncoder, StripsOnWorkerThreadsMakeOneStreamOfExactlyThePixels)
{
    struct Size {
        std::uint32_t width;
        std::uint32_t height;
        Content content;
    };
    const Size sizes[] = { { 1, 1, Content::Noise }, { 333, 1, Content::Gradient }, { 1, 37, Content::Mixed },
        { 97, 31, Content::Noise }, { 259, 120, Content::Mixed }, { 640, 48, Content::Flat },
        { 300, 40, Content::Photograph } };
    for (auto compressor : { velkor::PngCompressor::Fastest, velkor::PngCompressor::Zlib }) {
        // 512 KiB is more than the filtered size of every image in sizes; the largest is 259 x 120
        // at 1037 * 120 = 124440 bytes.
        for (std::size_t strip_bytes : { std::size_t(1), std::size_t(3000), std::size_t(512 * 1024) }) {
            // Three threads against one, so strips compressed on different workers must still be
            // joined in image order.
            for (unsigned threads : { 1u, 3u }) {
                velkor::PngOptions options;
                options.compressor = compressor;
                options.strip_bytes = strip_bytes;
                options.threads = threads;
                // One encoder for all sizes: what it keeps from a larger image must not leak into a smaller.
                velkor::PngEncoder encoder(options);
                for (const auto& size : sizes) {
                    for (auto order : { velkor::PixelOrder::Rgba, velkor::PixelOrder::Bgra }) {
                        SCOPED_TRACE(::testing::Message()
                            << "compressor " << static_cast<int>(compressor) << ", strips of " << strip_bytes
                            << " bytes, " << threads << " threads, " << size.width << "x" << size.height
                            << (order == velkor::PixelOrder::Bgra ? " BGRA" : " RGBA"));
                        Image image = make_image(size.width, size.height, size.content);
                        // For BGRA the input is swapped, yet the decode is still compared with
                        // image.rgba, so the encoder has to put red and blue back.
                        auto pixels = order == velkor::PixelOrder::Bgra ? bgra_of(image.rgba) : image.rgba;
                        std::vector<std::uint8_t> png;
                        auto encoded
                            = encoder.encode(pixels.data(), size.width * 4, size.width, size.height, order, png);
                        ASSERT_TRUE(encoded.ok()) << encoded.error();
                        auto chunks = chunks_of(png);
                        ASSERT_EQ(chunks.size(), 3u);
                        // Checks independently of libpng that the joined stream inflates to
                        // exactly one filter byte plus width * 4 bytes per row.
                        EXPECT_TRUE(stream_is_valid(png, std::size_t(size.width * 4 + 1) * size.height));
                        Decoded decoded = decode_with_libpng(png);
                        ASSERT_TRUE(decoded.error.empty()) << decoded.error;
                        EXPECT_TRUE(decoded.rgba == image.rgba);
                    }
                }
            }
        }
    }
}

// Rows served the way a screen grab serves them: each band copied into a slot of the source's own, the
// slot's old rows overwritten, so a worker that read a band after it was fetched again would encode
// other rows. Padding bytes are left as the grab leaves them.
class BandSource final : public velkor::PngRowSource {
public:
    // Holds pixels by reference, so that vector must outlive the source. failing_fetch is the
    // zero-based fetch that returns an error instead of rows.
    BandSource(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::optional<std::size_t> failing_fetch)
        : m_pixels(pixels)
        , m_row_bytes(std::size_t(width) * 4)
        , m_failing_fetch(failing_fetch)
    {
    }
    // Called with the most rows one band may hold and the number of bands. Each band gets its own
    // slot of rows * width * 4 bytes, reused by every fetch into that band.
    velkor::Result<void> reserve(std::uint32_t rows, std::size_t bands) override
    {
        m_rows = rows;
        m_slots.assign(bands, std::vector<std::uint8_t>(m_row_bytes * rows));
        return {};
    }
    // Copies count rows starting at first into the band's slot and returns a pointer to the slot,
    // overwriting what an earlier fetch into that band left there.
    velkor::Result<Band> fetch(std::size_t band, std::uint32_t first, std::uint32_t count) override
    {
        EXPECT_LE(count, m_rows);
        // Consecutive fetches overlap by one row: after rows 0 to 9, the next fetch must begin at
        // row 9. m_next_row is updated even when the fetch then fails.
        EXPECT_EQ(first, m_next_row == 0 ? 0 : m_next_row - 1) << "the band begins with the row above the strip";
        m_next_row = first + count;
        // Compares before incrementing, so failing_fetch 0 fails the very first fetch, and the
        // failed fetch is still counted. An empty optional never compares equal, so with no
        // failing fetch every fetch succeeds.
        if (m_failing_fetch == m_fetches++)
            return velkor::fail(std::string("the grab failed"));
        // at throws for a band index beyond those reserved.
        auto& slot = m_slots.at(band);
        std::memcpy(slot.data(), m_pixels.data() + m_row_bytes * first, m_row_bytes * count);
        return Band { slot.data(), m_row_bytes };
    }
    std::size_t fetches() const { return m_fetches; }
    std::size_t bands() const { return m_slots.size(); }

private:
    const std::vector<std::uint8_t>& m_pixels;
    std::size_t m_row_bytes;
    std::optional<std::size_t> m_failing_fetch;
    std::uint32_t m_rows { 0 };
    std::vector<std::vector<std::uint8_t>> m_slots;
    std::uint32_t m_next_row { 0 };
    std::size_t m_fetches { 0 };
};

// Collects written bytes into png. With a limit, a write that would take the total past it is
// refused whole and its bytes are dropped.
class MemorySink final : public velkor::PngSink {
public:
    explicit MemorySink(std::optional<std::size_t> limit = std::nullopt)
        : m_limit(limit)
    {
    }
    bool write(std::span<const std::uint8_t> bytes) override
    {
        // With a limit of 10, a first write of 8 bytes is kept, and a following 13-byte write
        // fails because 8 + 13 > 10.
        if (m_limit && png.size() + bytes.size() > *m_limit)
            return false;
        png.insert(png.end(), bytes.begin(), bytes.end());
        return true;
    }
    std::vector<std::uint8_t> png;

private:
    std::optional<std::size_t> m_limit;
};

// The streamed form: bands fetched while earlier strips are compressed, one IDAT per strip, the padding
// byte of blue, green, red, x made opaque. Exactly the pixels, whatever the strips and threads.
TEST(PngEncoder, AStreamedImageIsReadInBandsAndDecodesToExactlyThePixels)
{
    const std::pair<std::uint32_t, std::uint32_t> sizes[]
        = { { 1, 1 }, { 333, 1 }, { 1, 37 }, { 97, 31 }, { 259, 120 } };
    for (std::size_t strip_bytes : { std::size_t(1), std::size_t(3000), std::size_t(512 * 1024) }) {
        for (unsigned threads : { 1u, 4u }) {
            velkor::PngOptions options;
            options.strip_bytes = strip_bytes;
            options.threads = threads;
            velkor::PngEncoder encoder(options);
            for (auto [width, height] : sizes) {
                SCOPED_TRACE(::testing::Message()
                    << "strips of " << strip_bytes << " bytes, " << threads << " threads, " << width << "x" << height);
                Image image = make_image(width, height, Content::Mixed);
                auto bgrx = bgra_of(image.rgba);
                // Every fourth byte from index 3 is the fourth byte of a pixel. In the source it
                // holds the low byte of its index, while the expected pixels are made opaque.
                for (std::size_t i = 3; i < bgrx.size(); i += 4) {
                    bgrx[i] = static_cast<std::uint8_t>(i); // padding, whatever it holds
                    image.rgba[i] = 255;
                }
                // No failing fetch, so every band is served.
                BandSource source(bgrx, width, std::nullopt);
                MemorySink sink;
                // The streamed overload reads rows through source and hands the bytes to sink
                // instead of filling one buffer.
                auto encoded = encoder.encode(source, width, height, velkor::PixelOrder::Bgrx, sink);
                ASSERT_TRUE(encoded.ok()) << encoded.error().message;
                auto chunks = chunks_of(sink.png);
                // At least three chunks, since the streamed form may write several IDAT chunks
                // between IHDR and IEND.
                ASSERT_GE(chunks.size(), 3u);
                EXPECT_EQ(chunks.front().type, "IHDR");
                EXPECT_EQ(chunks.back().type, "IEND");
                EXPECT_TRUE(stream_is_valid(sink.png, std::size_t(width * 4 + 1) * height));
                Decoded decoded = decode_with_libpng(sink.png);
                ASSERT_TRUE(decoded.error.empty()) << decoded.error;
                EXPECT_TRUE(decoded.rgba == image.rgba);
#if defined(__linux__)
                // What the display server shares with us: two bands, each fetched into again once filtered.
                EXPECT_LE(source.bands(), 2u);
#endif
            }
        }
    }
}

// A grab, a strip or a write that fails anywhere stops the stream with its own kind of error, and no band
// is fetched after it; the encoder serves the next image as before.
TEST(PngEncoder, AStreamStopsAtTheFirstFailureOfAnyPart)
{
    // One 97 x 31 noise image serves every case, and each case makes exactly one part fail.
    Image image = make_image(97, 31, Content::Noise);
    // A filtered row is 97 * 4 + 1 = 389 bytes, so "a later write" allows row * 12 = 4668 bytes,
    // well beyond the 10 bytes that stop the head.
    const std::size_t row = 97 * 4 + 1;
    struct Case {
        const char* name;
        std::optional<std::size_t> failing_fetch;
        std::optional<std::size_t> failing_strip;
        std::optional<std::size_t> sink_limit;
        velkor::PngStreamError::Kind kind;
        std::string message;
    };
    // The fetch and strip indices are zero-based; with a strip per row, strip 30 is the last of
    // 31. A failure in the sink carries an empty message.
    const Case cases[] = {
        { "first grab", 0, {}, {}, velkor::PngStreamError::Kind::Source, "the grab failed" },
        { "a later grab", 20, {}, {}, velkor::PngStreamError::Kind::Source, "the grab failed" },
        { "first strip", {}, 0, {}, velkor::PngStreamError::Kind::Encoding, "PNG encoding failed: out of memory" },
        { "last strip", {}, 30, {}, velkor::PngStreamError::Kind::Encoding, "PNG encoding failed: out of memory" },
        { "the head", {}, {}, 10, velkor::PngStreamError::Kind::Sink, "" },
        { "a later write", {}, {}, row * 12, velkor::PngStreamError::Kind::Sink, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velkor::PngOptions options;
        options.strip_bytes = 1; // a strip per row
        options.threads = 3;
        options.failing_strip = c.failing_strip;
        velkor::PngEncoder encoder(options);
        BandSource source(image.rgba, 97, c.failing_fetch);
        MemorySink sink(c.sink_limit);
        auto encoded = encoder.encode(source, 97, 31, velkor::PixelOrder::Rgba, sink);
        ASSERT_FALSE(encoded.ok());
        EXPECT_EQ(encoded.error().kind, c.kind);
        EXPECT_EQ(encoded.error().message, c.message);
        // The source counts the failed fetch too, so a failure at fetch n leaves n + 1 fetches,
        // proving nothing was fetched after it.
        if (c.failing_fetch) {
            EXPECT_EQ(source.fetches(), *c.failing_fetch + 1);
        }
        // Nothing reaches the sink before a strip is made: not even the head.
        if (c.failing_fetch == 0 || c.failing_strip == 0) {
            EXPECT_TRUE(sink.png.empty());
        }
        // Whatever fails, 31 rows never take more than 31 fetches.
        EXPECT_LT(source.fetches(), 31u + 1);

        // A failing strip is set in the options and would fail this encode too, so only the other
        // cases check that the encoder recovers.
        if (!c.failing_strip) {
            BandSource again(image.rgba, 97, std::nullopt);
            MemorySink whole;
            ASSERT_TRUE(encoder.encode(again, 97, 31, velkor::PixelOrder::Rgba, whole).ok());
            EXPECT_TRUE(decode_with_libpng(whole.png).rgba == image.rgba);
        }
    }
}

TEST(PngEncoder, AFailedStripOnAnyWorkerIsTheEncodersError)
{
    Image image = make_image(97, 31, Content::Noise);
    // Failing the first, a middle or the last strip means the failure can land on any of the four
    // workers.
    for (std::size_t failing : { std::size_t(0), std::size_t(15), std::size_t(30) }) {
        velkor::PngOptions options;
        options.strip_bytes = 1; // a strip per row, spread over the workers
        options.threads = 4;
        options.failing_strip = failing;
        velkor::PngEncoder encoder(options);
        std::vector<std::uint8_t> png;
        // Each encoder runs twice, so the error must be reported again instead of being lost after
        // the first failure.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto encoded = encoder.encode(image.rgba.data(), 97 * 4, 97, 31, velkor::PixelOrder::Rgba, png);
            ASSERT_FALSE(encoded.ok()) << "strip " << failing;
            EXPECT_EQ(encoded.error(), "PNG encoding failed: out of memory");
        }
    }
}

// Workers and buffers start with the first encode and persist across encodes until release. The
// second round checks that an encode after release starts them again.
TEST(PngEncoder, ReleaseEndsTheWorkersAndFreesTheBuffersUntilTheNextImage)
{
    Image image = make_image(259, 120, Content::Mixed);
    velkor::PngOptions options;
    options.threads = 3;
    options.strip_bytes = 4096;
    velkor::PngEncoder encoder(options);
    EXPECT_EQ(encoder.running_threads(), 0u);
    EXPECT_EQ(encoder.held_bytes(), 0u);
    std::vector<std::uint8_t> png;
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(encoder.encode(image.rgba.data(), 259 * 4, 259, 120, velkor::PixelOrder::Rgba, png).ok());
        // One running thread per options.threads once an image has been encoded.
        EXPECT_EQ(encoder.running_threads(), 3u);
        EXPECT_GT(encoder.held_bytes(), 0u);
        EXPECT_TRUE(decode_with_libpng(png).rgba == image.rgba);
        encoder.release();
        EXPECT_EQ(encoder.running_threads(), 0u);
        EXPECT_EQ(encoder.held_bytes(), 0u);
    }
}

TEST(PngWriter, SwapRedBlueTouchesOnlyThePixels)
{
    // Two rows of two pixels with a stride of 10 bytes. Bytes 8 and 9 of each row are padding,
    // marked 99, and must stay as they are while bytes 0 and 2 of each pixel swap.
    std::vector<std::uint8_t> pixels { 1, 2, 3, 4, 5, 6, 7, 8, 99, 99, 11, 12, 13, 14, 15, 16, 17, 18, 99, 99 };
    velkor::swap_red_blue(pixels.data(), 10, 2, 2);
    EXPECT_EQ(
        pixels, (std::vector<std::uint8_t> { 3, 2, 1, 4, 7, 6, 5, 8, 99, 99, 13, 12, 11, 14, 17, 16, 15, 18, 99, 99 }));
}

} // namespace

namespace {

// Raw deflate runs, one after the other, inflated by zlib; nothing if they do not make one stream that ends.
std::optional<std::vector<std::uint8_t>> inflate_raw(const std::vector<std::uint8_t>& deflated, std::size_t size)
{
    // Value-initialised, so zalloc, zfree and opaque are null and zlib uses its default allocator.
    z_stream stream {};
    // A window-bits value of -15 selects raw deflate with no zlib header or trailer, which is how
    // the literal blocks are written.
    if (inflateInit2(&stream, -15) != Z_OK)
        return std::nullopt;
    // One byte of room beyond the expected size, so output that runs even one byte long gives a
    // vector the caller's comparison rejects.
    std::vector<std::uint8_t> out(size + 1);
    stream.next_in = const_cast<std::uint8_t*>(deflated.data());
    stream.avail_in = static_cast<uInt>(deflated.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH asks for the whole stream in one call. Anything but Z_STREAM_END means the data
    // stopped early, had no final block or did not fit in out.
    const int status = inflate(&stream, Z_FINISH);
    // Input left over after the final block also counts as failure.
    const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
    // Trims out to the bytes actually produced.
    out.resize(out.size() - stream.avail_out);
    inflateEnd(&stream);
    if (!whole)
        return std::nullopt;
    return out;
}

// Each piece as a literal block, the last one final.
std::vector<std::uint8_t> literal_blocks(const std::vector<std::vector<std::uint8_t>>& pieces)
{
    std::vector<std::uint8_t> deflated;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The block is built from the piece's own byte counts, so its code fits that piece;
        // bound() sizes the buffer before writing.
        const velkor::png_detail::LiteralBlock block(velkor::png_detail::byte_histogram(pieces[i]));
        const bool last = i + 1 == pieces.size();
        std::vector<std::uint8_t> out(block.bound());
        // write returns the number of bytes used, and last marks the block as final.
        const std::size_t size = block.write(pieces[i], last, out.data());
        // What it says it takes, to the byte: the room reserved for it relies on that.
        // An empty stored block after one that is not final: its 3 bits, the padding and 4 bytes.
        EXPECT_EQ(size, last ? (block.bits() + 7) / 8 : (block.bits() + 3 + 7) / 8 + 4);
        // Each non-final block ends on a byte boundary, as the size check shows, so appending only
        // the written bytes makes one continuous stream.
        deflated.insert(deflated.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
    }
    return deflated;
}

// Seeded random bytes, so each case is the same on every run.
std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// Byte b occurs as often as the b-th Fibonacci number: an unlimited Huffman code would be 30 bits deep.
std::vector<std::uint8_t> fibonacci_bytes()
{
    std::vector<std::uint8_t> bytes;
    // count steps through the Fibonacci numbers 1, 1, 2, 3, 5 and so on, and the value b * 7 gets
    // the b-th of them. The 31 values stay distinct because 30 * 7 = 210 < 256, and the piece
    // totals 3524577 bytes.
    for (std::size_t b = 0, count = 1, next = 1; b < 31; ++b, next += count, count = next - count)
        bytes.insert(bytes.end(), count, static_cast<std::uint8_t>(b * 7));
    // Shuffling with a fixed seed spreads the values through the piece without changing their
    // counts, and so without changing the code.
    std::shuffle(bytes.begin(), bytes.end(), std::mt19937(3));
    return bytes;
}

} // namespace

// The literal blocks inflate to exactly their bytes, alone and joined, with codes of every shape:
// flat, skewed, a lone byte value and one that needs the 15-bit limit.
TEST(LiteralBlock, InflatesToExactlyItsBytes)
{
    // byte % 5 puts most bytes at 0 to 4, while bytes divisible by 3 are kept as drawn, so any
    // multiple of 3 can still appear.
    std::vector<std::uint8_t> skewed = random_bytes(100000, 1);
    for (auto& byte : skewed)
        byte = static_cast<std::uint8_t>(byte % 3 == 0 ? byte : byte % 5); // most near zero, a few anywhere
    // All 256 byte values once each, in descending order: a flat distribution with every symbol
    // present.
    std::vector<std::uint8_t> every_value(256);
    for (std::size_t b = 0; b < 256; ++b)
        every_value[b] = static_cast<std::uint8_t>(255 - b);
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> pieces;
    };
    // The last case joins three pieces, so two non-final blocks followed by a final one must
    // inflate as one stream.
    const Case cases[] = {
        { "random bytes", { random_bytes(70000, 2) } },
        { "a skewed distribution", { skewed } },
        { "one byte repeated", { std::vector<std::uint8_t>(5000, 0x2a) } },
        { "one byte once", { { 0 } } },
        { "every value once", { every_value } },
        { "deeper than 15 bits", { fibonacci_bytes() } },
        { "joined, not final then final", { skewed, random_bytes(999, 4), std::vector<std::uint8_t>(17, 9) } },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<std::uint8_t> expected;
        for (const auto& piece : test.pieces)
            expected.insert(expected.end(), piece.begin(), piece.end());
        // inflate_raw is given the exact expected size; nullopt means the blocks did not form one
        // stream that ends.
        auto inflated = inflate_raw(literal_blocks(test.pieces), expected.size());
        ASSERT_TRUE(inflated.has_value());
        EXPECT_TRUE(*inflated == expected);
    }
}
