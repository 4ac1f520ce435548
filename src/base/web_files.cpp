#include "base/web_files.h"

#include "base/utf8.h"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace velkor {

namespace {

constexpr std::size_t kBlockSize = 4096;

} // namespace

std::optional<std::vector<std::uint8_t>> lookup_web_file(const EmbeddedAssets& assets, std::string_view key)
{
    for (const auto& file : assets.files) {
        if (file.key != key)
            continue;
        std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
            BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
        if (!decoder)
            return std::nullopt;
        std::vector<std::uint8_t> out;
        out.reserve(file.stored.size());
        std::array<std::uint8_t, kBlockSize> block;
        std::size_t offset = 0;
        while (true) {
            std::size_t chunk = std::min(kBlockSize, file.stored.size() - offset);
            const std::uint8_t* next_in = file.stored.data() + offset;
            std::size_t available_in = chunk;
            BrotliDecoderResult result;
            do {
                std::uint8_t* next_out = block.data();
                std::size_t available_out = block.size();
                result = BrotliDecoderDecompressStream(
                    decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
                out.insert(out.end(), block.data(), next_out);
            } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
            offset += chunk - available_in;
            if (result == BROTLI_DECODER_RESULT_SUCCESS)
                return out;
            if (result == BROTLI_DECODER_RESULT_ERROR || offset >= file.stored.size())
                return std::nullopt; // corrupt or truncated: counts as not found
        }
    }
    return std::nullopt;
}

std::optional<ServedFile> serve_web_path(const EmbeddedAssets& assets, std::string_view path)
{
    if (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    std::string decoded = percent_decode_lossy(path);
    if (decoded.empty())
        decoded = "index.html";
    else if (decoded.front() == '/')
        decoded.erase(0, 1);

    const std::array<std::string, 4> tries {
        "/" + decoded,
        "/" + decoded + ".html",
        "/" + decoded + "/index.html",
        "/index.html",
    };
    for (const auto& key : tries) {
        if (auto bytes = lookup_web_file(assets, key)) {
            for (const auto& file : assets.files) {
                if (file.key == key)
                    return ServedFile { std::move(*bytes), std::string(file.content_type) };
            }
        }
    }
    return std::nullopt;
}

} // namespace velkor
