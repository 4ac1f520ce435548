// Serving the internal origin's paths from a small table of embedded files, and the percent-decoding
// under it (the program's one lossy UTF-8 decoder). Any path is answered with a file of the table that decodes (the
// page itself at worst), never with a corrupt one; a file's own name, escaped in any way, serves that file; decoding
// gives UTF-8. Input starting with a byte below 0x10 builds an escaped name of the table; any other input is a path.

#include "fuzz_support.h"

#include "base/utf8.h"
#include "base/web_files.h"

#include <brotli/encode.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

using velkor::fuzz::require;

namespace {

struct Fixture {
    std::string key;
    std::string content_type; // unique per file, so that an answer tells which file it was
    std::string plain;
    enum class Stored { Good, Corrupt, Truncated } stored { Stored::Good };
};

const std::array<Fixture, 9> kFixtures { {
    { "/index.html", "text/html", "<!doctype html><title>index</title>" },
    { "/assets/app.js", "text/javascript", "console.log('app');" },
    { "/assets/app.css", "text/css", "body{direction:rtl}" },
    { "/about.html", "text/x-about", "<p>about</p>" },
    { "/docs/index.html", "text/x-docs", "<p>docs</p>" },
    { "/ملف عربي.txt", "text/x-arabic", "نص" },
    { "/empty.txt", "text/x-empty", "" },
    { "/broken.js", "text/x-broken", "never served", Fixture::Stored::Corrupt },
    { "/cut.js", "text/x-cut", std::string(5000, 'x'), Fixture::Stored::Truncated },
} };

struct Table {
    std::vector<std::vector<std::uint8_t>> streams;
    std::vector<velkor::EmbeddedFile> files;
    velkor::EmbeddedAssets assets;
};

std::vector<std::uint8_t> compress(std::string_view plain)
{
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
    std::size_t size = out.size();
    bool done = BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
        reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data());
    require(done, "the fixture compresses");
    out.resize(size);
    return out;
}

const Table& table()
{
    static const Table built = [] {
        Table t;
        for (const auto& fixture : kFixtures) {
            auto stream = compress(fixture.plain);
            if (fixture.stored == Fixture::Stored::Corrupt)
                stream = { 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x13, 0x37 };
            else if (fixture.stored == Fixture::Stored::Truncated)
                stream.resize(stream.size() / 2);
            t.streams.push_back(std::move(stream));
        }
        for (std::size_t k = 0; k < kFixtures.size(); ++k)
            t.files.push_back({ kFixtures[k].key, t.streams[k], kFixtures[k].content_type });
        t.assets.files = t.files;
        return t;
    }();
    return built;
}

void check_served(std::string_view path)
{
    auto served = velkor::serve_web_path(table().assets, path);
    require(served.has_value(), "every path is answered (the page at worst)", path);
    const Fixture* match = nullptr;
    for (const auto& fixture : kFixtures)
        if (fixture.content_type == served->content_type)
            match = &fixture;
    require(match != nullptr, "the answer is a file of the table", served->content_type);
    require(match->stored == Fixture::Stored::Good, "a file that does not decode is never served", match->key);
    require(std::string_view(reinterpret_cast<const char*>(served->bytes.data()), served->bytes.size()) == match->plain,
        "the answer holds the file's plain bytes", match->key);
}

void check_decoding(std::string_view text)
{
    require(velkor::lossy_utf8(text) == velkor::fuzz::reference_lossy_utf8(text),
        "the UTF-8 repair replaces maximal subparts", text);
    auto decoded = velkor::percent_decode_lossy(text);
    require(velkor::fuzz::is_utf8(decoded), "decoding gives UTF-8", text);
    if (text.find('%') != std::string_view::npos)
        return;
    // Without escapes only the UTF-8 repair acts, and it leaves valid text as it is.
    require(decoded == velkor::lossy_utf8(text), "text without escapes is only repaired", text);
    if (velkor::fuzz::is_utf8(text))
        require(decoded == text, "valid UTF-8 is left as it is", text);
    require(velkor::percent_decode_lossy(velkor::fuzz::percent_encode_all(text)) == decoded,
        "escaping every byte changes nothing", text);
}

// A good file's key with a chosen set of its bytes escaped (either case of hex), and maybe a trailing slash.
void check_named(FuzzedDataProvider& input)
{
    static constexpr char kHex[] = "0123456789abcdef0123456789ABCDEF";
    const auto& fixture = kFixtures[input.ConsumeIntegralInRange<std::size_t>(0, kFixtures.size() - 1)];
    if (fixture.stored != Fixture::Stored::Good)
        return;
    std::string path;
    for (unsigned char c : fixture.key) {
        if (input.ConsumeBool()) {
            int upper = input.ConsumeBool() ? 16 : 0;
            path += '%';
            path += kHex[upper + (c >> 4)];
            path += kHex[upper + (c & 0xF)];
        } else {
            path += static_cast<char>(c);
        }
    }
    if (input.ConsumeBool())
        path += '/';
    auto served = velkor::serve_web_path(table().assets, path);
    require(served && served->content_type == fixture.content_type, "a file's escaped name serves that file", path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 0 && data[0] < 0x10) {
        FuzzedDataProvider input(data + 1, size - 1);
        check_named(input);
        return 0;
    }
    std::string_view path(reinterpret_cast<const char*>(data), size);
    check_served(path);
    check_decoding(path);
    return 0;
}
