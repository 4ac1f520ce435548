#include "capture/capture.h"

#include "capture/png_writer.h"
#include "base/utf8.h"
#include "platform/resolved_path.h"
#include "platform/system_error.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

namespace velkor {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOutsideDataDir = "attempted to access path outside app data dir";
constexpr std::array<std::uint8_t, 8> kPngSignature { 137, 80, 78, 71, 13, 10, 26, 10 };

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// By the path's own form: wide on Windows, where a narrow name would be read in the ANSI code page.
File open_file(const fs::path& path, bool write)
{
#ifdef _WIN32
    return File(_wfopen(path.c_str(), write ? L"wb" : L"rb"));
#else
    return File(std::fopen(path.c_str(), write ? "wb" : "rb"));
#endif
}

std::error_code last_system_error()
{
    // A stream call that failed without saying why is still an input/output error. errno values are
    // the generic category's on every system (on Windows the system category holds Windows codes).
    return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

// Writes everything or reports the system's error.
std::error_code write_all(std::FILE* file, const std::vector<std::uint8_t>& bytes)
{
    errno = 0;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        return last_system_error();
    return {};
}

CaptureError data_dir_error(std::string message)
{
    return CaptureError::io(std::error_code(), std::move(message));
}

// A path in the notation the guard compares, UTF-8 on every system.
std::string path_text(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A path taken apart for the guard's comparison: its root (none on POSIX; on Windows a drive "c:" or a
// share "\\server\share", lower-cased), whether a separator follows that root, and its names.
struct PathParts {
    std::string root;
    bool rooted { false };
    std::vector<std::string_view> names;
};

bool is_windows_separator(char c)
{
    return c == '\\' || c == '/';
}

std::string lower_ascii(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
}

bool starts_with_drive(std::string_view text)
{
    return text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

// The names of `text`; doubled separators leave no empty name.
template<typename IsSeparator>
std::vector<std::string_view> split_names(std::string_view text, IsSeparator is_separator)
{
    std::vector<std::string_view> names;
    std::size_t start = 0;
    for (std::size_t at = 0; at <= text.size(); ++at) {
        if (at == text.size() || is_separator(text[at])) {
            if (at > start)
                names.push_back(text.substr(start, at - start));
            start = at + 1;
        }
    }
    return names;
}

// The length of the name at the front of `text`, up to a separator.
std::size_t first_name_length(std::string_view text)
{
    return static_cast<std::size_t>(std::find_if(text.begin(), text.end(), is_windows_separator) - text.begin());
}

// "server\share" at the front of `rest` becomes the root "\\server\share"; false when either is missing.
bool take_share(std::string_view& rest, PathParts& parts)
{
    const std::size_t server_length = first_name_length(rest);
    if (server_length == 0 || server_length == rest.size())
        return false;
    const std::string_view server = rest.substr(0, server_length);
    rest.remove_prefix(server_length + 1);
    const std::size_t share_length = first_name_length(rest);
    if (share_length == 0)
        return false;
    parts.root = "\\\\" + lower_ascii(server) + "\\" + lower_ascii(rest.substr(0, share_length));
    rest.remove_prefix(share_length);
    parts.rooted = true;
    return true;
}

// Drive letters and shares in the ordinary notation and in the extended-length one ("\\?\C:\",
// "\\?\UNC\server\share\"), which canonical resolution may add; anything else after "\\?\" or "\\.\"
// (volumes, devices) is a root of its own. nullopt when a share lacks its server or its name.
std::optional<PathParts> windows_parts(std::string_view text)
{
    PathParts parts;
    std::string_view rest = text;
    if (rest.size() >= 2 && is_windows_separator(rest[0]) && is_windows_separator(rest[1])) {
        if (rest.size() >= 4 && (rest[2] == '?' || rest[2] == '.') && is_windows_separator(rest[3])) {
            const bool extended = rest[2] == '?';
            rest.remove_prefix(4);
            if (extended && starts_with_drive(rest)) {
                parts.root = lower_ascii(rest.substr(0, 2));
                rest.remove_prefix(2);
            } else if (extended && rest.size() >= 4 && lower_ascii(rest.substr(0, 3)) == "unc"
                && is_windows_separator(rest[3])) {
                rest.remove_prefix(4);
                if (!take_share(rest, parts))
                    return std::nullopt;
            } else {
                const std::size_t length = first_name_length(rest);
                if (length == 0)
                    return std::nullopt;
                parts.root = (extended ? "\\\\?\\" : "\\\\.\\") + lower_ascii(rest.substr(0, length));
                rest.remove_prefix(length);
            }
        } else {
            rest.remove_prefix(2);
            if (!take_share(rest, parts))
                return std::nullopt;
        }
    } else if (starts_with_drive(rest)) {
        parts.root = lower_ascii(rest.substr(0, 2));
        rest.remove_prefix(2);
    }
    parts.rooted = parts.rooted || (!rest.empty() && is_windows_separator(rest[0]));
    parts.names = split_names(rest, is_windows_separator);
    // Windows trims trailing dots and spaces from names, so ". ." or ".. " may still climb.
    for (std::string_view name : parts.names) {
        if (name.find_first_not_of(". ") == std::string_view::npos)
            return std::nullopt;
    }
    return parts;
}

std::optional<PathParts> posix_parts(std::string_view text)
{
    PathParts parts;
    parts.rooted = !text.empty() && text[0] == '/';
    parts.names = split_names(text, [](char c) { return c == '/'; });
    for (std::string_view name : parts.names) {
        if (name == "." || name == "..")
            return std::nullopt;
    }
    return parts;
}

#ifdef _WIN32
constexpr capture_detail::PathNotation kNativeNotation = capture_detail::PathNotation::Windows;
#else
constexpr capture_detail::PathNotation kNativeNotation = capture_detail::PathNotation::Posix;
#endif

} // namespace

std::string system_error_text(std::error_code code)
{
    return platform::system_error_message(code) + " (os error " + std::to_string(code.value()) + ")";
}

std::string CaptureError::display_text() const
{
    switch (kind) {
    case Kind::NotSupported:
        return "capture not supported: " + message;
    case Kind::Io:
        return "io error: " + message;
    case Kind::Capture:
        return "capture error: " + message;
    case Kind::Crypto:
        return "crypto error: " + message;
    }
    return message;
}

CaptureError CaptureError::not_supported(std::string message)
{
    return { Kind::NotSupported, std::move(message), {} };
}

CaptureError CaptureError::io(std::error_code code)
{
    return { Kind::Io, system_error_text(code), code };
}

CaptureError CaptureError::io(std::error_code code, std::string message)
{
    return { Kind::Io, std::move(message), code };
}

CaptureError CaptureError::capture(std::string message)
{
    return { Kind::Capture, std::move(message), {} };
}

CaptureError CaptureError::crypto(const SecureStoreError& error)
{
    return { Kind::Crypto, error.display_text(), {} };
}

Result<void, CaptureError> ensure_in_captures_folder(const AppHandle& app, const std::string& path)
{
    auto data_dir = app.app_data_dir();
    if (!data_dir)
        return fail(data_dir_error(data_dir.error()));
    // The data folder is resolved, the captures folder below it is not: were `captures` a link to the
    // data folder, following it would admit the queue again.
    const std::string folder
        = path_text(platform::resolve_path(*data_dir).value_or(data_dir->lexically_normal()) / "captures");
    // Both where the path leads (what a read opens) and the name itself, its folder resolved (what a
    // deletion removes) must lie below the folder; the folder itself is no capture file.
    const fs::path given = path_from_utf8(path);
    auto reached = platform::resolve_path(given);
    auto named = platform::resolve_path(given.parent_path());
    auto admitted = [&folder](const std::string& text) {
        return capture_detail::path_is_within(text, folder, kNativeNotation)
            && !capture_detail::path_is_within(folder, text, kNativeNotation);
    };
    // A path whose existing part cannot be resolved is refused: where it leads cannot be known.
    if (!reached || !named || !admitted(path_text(*reached)) || !admitted(path_text(*named / given.filename())))
        return fail(CaptureError::not_supported(kOutsideDataDir));
    return {};
}

Result<void, CaptureError> delete_capture_file(const AppHandle& app, const std::string& path)
{
    if (auto guard = ensure_in_captures_folder(app, path); !guard)
        return guard;
    const fs::path file = path_from_utf8(path);
    std::error_code error;
    auto status = fs::status(file, error);
    if (error || !fs::exists(status))
        return {};
    // std::filesystem::remove would also take an empty folder; only files (and links) are deleted here.
    if (fs::is_directory(fs::symlink_status(file, error)))
        return fail(CaptureError::io(std::make_error_code(std::errc::is_a_directory)));
    if (!fs::remove(file, error) && error)
        return fail(CaptureError::io(error));
    return {};
}

Result<void, CaptureError> delete_capture(const std::string& path, const AppHandle& app)
{
    return delete_capture_file(app, path);
}

namespace capture_detail {

bool path_is_within(std::string_view path, std::string_view folder, PathNotation notation)
{
    const auto parts_of = notation == PathNotation::Windows ? windows_parts : posix_parts;
    const auto path_parts = parts_of(path);
    const auto folder_parts = parts_of(folder);
    if (!path_parts || !folder_parts)
        return false;
    if (path_parts->root != folder_parts->root || path_parts->rooted != folder_parts->rooted)
        return false;
    if (path_parts->names.size() < folder_parts->names.size())
        return false;
    return std::equal(folder_parts->names.begin(), folder_parts->names.end(), path_parts->names.begin());
}

std::string sha256_hex(std::span<const std::uint8_t> bytes)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0xf];
    }
    return text;
}

Result<void, CaptureError> write_capture_file(const fs::path& file, const SealedCapture& sealed)
{
    errno = 0;
    File stream = open_file(file, true);
    if (!stream) {
        std::error_code error = last_system_error();
        if (error == std::errc::file_exists)
            return fail(CaptureError::io(error));
        return fail(CaptureError::io(error, "Failed to create capture file (disk full?): " + system_error_text(error)));
    }
    // Unbuffered, so that each write reaches the system and its failure is seen here.
    std::setvbuf(stream.get(), nullptr, _IONBF, 0);
    if (auto error = write_all(stream.get(), sealed.nonce))
        return fail(CaptureError::io(error, "Failed to write capture nonce (disk full?): " + system_error_text(error)));
    if (auto error = write_all(stream.get(), sealed.ciphertext))
        return fail(CaptureError::io(error, "Failed to write capture data (disk full?): " + system_error_text(error)));
    return {};
}

Result<CaptureItem, CaptureError> store_capture(platform::DisplayImage& image, const fs::path& folder,
    std::uint32_t index, PngEncoder& encoder, std::vector<std::uint8_t>& png)
{
    auto encoded = encoder.encode(image.pixels, image.stride, image.width, image.height, PixelOrder::Bgra, png);
    if (!encoded)
        return fail(CaptureError::capture(encoded.error()));
    CaptureItem item;
    item.width = image.width;
    item.height = image.height;
    item.monitor_index = index;
    image = {}; // the pixels are no longer needed

    item.sha256 = sha256_hex(png);
    auto sealed = encrypt_capture(png);
    if (!sealed)
        return fail(CaptureError::crypto(sealed.error()));

    fs::path file = folder / ("capture-" + item.sha256 + "-" + std::to_string(index) + ".bin");
    if (auto written = write_capture_file(file, *sealed); !written)
        return fail(std::move(written).error());
    item.path = path_to_utf8(file);
    item.encrypted = true;
    return item;
}

} // namespace capture_detail

Result<CaptureResult, CaptureError> capture_screenshot(const AppHandle& app, bool capture_all)
{
    return capture_screenshot(app, capture_all, CaptureSession::shared());
}

Result<CaptureResult, CaptureError> capture_screenshot(const AppHandle& app, bool capture_all, CaptureSession& session)
{
    auto run = session.begin();
    if (!run)
        return fail(CaptureError::capture(run.error()));
    const auto& displays = run->displays();
    if (displays.empty())
        return fail(CaptureError::not_supported("no displays detected"));

    auto data_dir = app.app_data_dir();
    if (!data_dir)
        return fail(data_dir_error(data_dir.error()));
    fs::path folder = *data_dir / "captures";
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return fail(CaptureError::io(error));

    CaptureResult result;
    std::size_t count = capture_all ? displays.size() : 1;
    for (std::size_t index = 0; index < count; ++index) {
        auto image = run->capture(index);
        if (!image) {
            std::fprintf(stderr, "monitor %zu capture failed: %s\n", index, image.error().c_str());
            continue;
        }
        auto item = capture_detail::store_capture(
            *image, folder, static_cast<std::uint32_t>(index), run->encoder(), run->png());
        if (!item)
            return fail(std::move(item).error());
        result.captures.push_back(std::move(*item));
    }
    return result;
}

Result<std::vector<std::uint8_t>, CaptureError> read_capture_file(const AppHandle& app, const std::string& path)
{
    if (auto guard = ensure_in_captures_folder(app, path); !guard)
        return fail(std::move(guard).error());

    const fs::path file = path_from_utf8(path);
    errno = 0;
    File stream = open_file(file, false);
    if (!stream) {
        std::error_code error = last_system_error();
        if (error == std::errc::no_such_file_or_directory)
            return fail(CaptureError::not_supported("capture file not found or was deleted"));
        return fail(CaptureError::io(error));
    }
    std::vector<std::uint8_t> bytes;
    std::error_code size_error;
    auto expected = fs::file_size(file, size_error);
    if (!size_error)
        bytes.reserve(static_cast<std::size_t>(expected));
    std::array<std::uint8_t, 1 << 16> chunk;
    errno = 0;
    while (true) {
        std::size_t got = std::fread(chunk.data(), 1, chunk.size(), stream.get());
        bytes.insert(bytes.end(), chunk.data(), chunk.data() + got);
        if (got < chunk.size())
            break;
    }
    if (std::ferror(stream.get()))
        return fail(CaptureError::io(last_system_error()));

    if (bytes.empty())
        return fail(CaptureError::not_supported("capture file is empty (corrupted or incomplete write)"));
    if (bytes.size() <= kCaptureNonceSize)
        return fail(CaptureError::not_supported("capture file is too small (corrupted or incomplete write)"));
    std::span<const std::uint8_t> all(bytes);
    auto plaintext = decrypt_capture(all.first(kCaptureNonceSize), all.subspan(kCaptureNonceSize));
    if (!plaintext)
        return fail(CaptureError::crypto(plaintext.error()));
    if (plaintext->size() < kPngSignature.size()
        || !std::equal(kPngSignature.begin(), kPngSignature.end(), plaintext->begin()))
        return fail(CaptureError::not_supported("capture file decrypted but contains invalid PNG data (corrupted)"));
    return std::move(*plaintext);
}

ScreenPermission screen_permission()
{
#ifdef _WIN32
    return ScreenPermission { true, "windows" };
#else
    return ScreenPermission { true, "linux" };
#endif
}

void write_capture_item(JsonWriter& writer, const CaptureItem& item)
{
    writer.begin_object();
    writer.key("path");
    writer.string(item.path);
    writer.key("sha256");
    writer.string(item.sha256);
    writer.key("width");
    writer.integer(item.width);
    writer.key("height");
    writer.integer(item.height);
    writer.key("monitor_index");
    writer.integer(item.monitor_index);
    writer.key("encrypted");
    writer.boolean(item.encrypted);
    writer.end_object();
}

void write_capture_result(JsonWriter& writer, const CaptureResult& result)
{
    writer.begin_object();
    writer.key("captures");
    writer.begin_array();
    for (const auto& item : result.captures)
        write_capture_item(writer, item);
    writer.end_array();
    writer.key("permission_required");
    writer.boolean(result.permission_required);
    writer.key("supported");
    writer.boolean(result.supported);
    writer.key("reason");
    writer.optional_string(result.reason);
    writer.end_object();
}

void write_screen_permission(JsonWriter& writer, const ScreenPermission& permission)
{
    writer.begin_object();
    writer.key("granted");
    writer.boolean(permission.granted);
    writer.key("platform");
    writer.string(permission.platform);
    writer.end_object();
}

std::string capture_result_json(const CaptureResult& result)
{
    JsonWriter writer;
    write_capture_result(writer, result);
    return writer.take();
}

std::string screen_permission_json(const ScreenPermission& permission)
{
    JsonWriter writer;
    write_screen_permission(writer, permission);
    return writer.take();
}

std::string capture_bytes_json(std::span<const std::uint8_t> png)
{
    JsonWriter writer;
    writer.reserve(png.size() * 4 + 2);
    writer.byte_array(png);
    return writer.take();
}

} // namespace velkor
