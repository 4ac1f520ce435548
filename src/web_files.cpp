#include "web_files.h"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace velkor {

namespace {

constexpr std::size_t kBlockSize = 4096;

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the maximal invalid prefix.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        need = 1;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        unsigned char c = byte(i + k);
        unsigned char lo = k == 1 ? low : 0x80;
        unsigned char hi = k == 1 ? high : 0xBF;
        if (c < lo || c > hi) {
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

} // namespace

std::string percent_decode_lossy(std::string_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        bytes += text[i];
    }
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad = 0;
        std::size_t length = utf8_sequence(bytes, i, bad);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes, i, length);
            i += length;
        }
    }
    return out;
}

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
