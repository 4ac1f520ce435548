#pragma once
// The web interface compiled into the program: five Brotli-compressed files and how requests
// of the internal origin are answered from them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor {

struct EmbeddedFile {
    std::string_view key; // "/index.html"
    std::span<const std::uint8_t> stored; // a complete Brotli stream
    std::string_view content_type;
};

struct EmbeddedAssets {
    std::span<const EmbeddedFile> files;
    std::span<const std::string_view> global_script_hashes; // "'sha256-...'" (never applied: no policy)
};

struct ServedFile {
    std::vector<std::uint8_t> bytes;
    std::string content_type;
};

// The file's plain bytes, decompressed afresh, or nothing (unknown key, or a stream that does not decode).
std::optional<std::vector<std::uint8_t>> lookup_web_file(const EmbeddedAssets& assets, std::string_view key);

// Answers a request path of the internal origin; unknown paths answer the page itself.
std::optional<ServedFile> serve_web_path(const EmbeddedAssets& assets, std::string_view path);

// The table generated from the web build (library velkor_webfiles).
const EmbeddedAssets& embedded_web_assets();

} // namespace velkor
