// The PNG writer on arbitrary pixels and sizes: every image must decode (libpng) to exactly its pixels,
// and every filter code path must agree with the portable one.

#include "capture/png_writer.h"
#include "capture/png_row_filter.h"

#include <png.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    std::uint32_t width = 1 + data[0] % 96;
    std::uint32_t height = 1 + data[1] % 24;
    std::size_t stride = std::size_t(width) * 4 + (data[2] % 4) * 4;
    // Strips of one row up to the whole image, so that every strip boundary is crossed somewhere.
    velkor::PngOptions options;
    options.strip_bytes = 1 + std::size_t(data[2] / 4) * 256;
    options.threads = 2;
    data += 3;
    size -= 3;

    std::vector<std::uint8_t> pixels(stride * height);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = size ? data[i % size] : 0;

    auto png = velkor::encode_png_rgba(pixels.data(), stride, width, height, options);
    if (!png.ok())
        std::abort();

    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png->data(), png->size()))
        std::abort();
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> decoded(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr))
        std::abort();
    if (image.width != width || image.height != height)
        std::abort();
    for (std::uint32_t y = 0; y < height; ++y)
        if (std::memcmp(decoded.data() + std::size_t(y) * width * 4, pixels.data() + stride * y, width * 4) != 0)
            std::abort();

    using velkor::png_detail::FilterCode;
    std::size_t n = std::size_t(width) * 4;
    std::vector<std::uint8_t> scratch(4 * n), portable(n), vector(n);
    const std::uint8_t* previous = height > 1 ? pixels.data() : decoded.data();
    const std::uint8_t* row = height > 1 ? pixels.data() + stride : pixels.data();
    auto expected
        = velkor::png_detail::filter_row({ row, n }, { previous, n }, portable.data(), scratch, FilterCode::Portable);
    for (auto code : { FilterCode::Sse2, FilterCode::Fastest }) {
        if (velkor::png_detail::filter_row({ row, n }, { previous, n }, vector.data(), scratch, code) != expected
            || vector != portable)
            std::abort();
    }
    return 0;
}
