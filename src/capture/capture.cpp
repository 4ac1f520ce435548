#include "capture/capture.h"

#include "capture/png_writer.h"
#include "base/utf8.h"
#include "platform/path_notation.h"
#include "platform/resolved_path.h"
#include "platform/system_error.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>

namespace velkor {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOutsideDataDir = "attempted to access path outside app data dir";
constexpr std::array<std::uint8_t, 8> kPngSignature { 137, 80, 78, 71, 13, 10, 26, 10 };
// A capture file while it is written, before it takes its digest's name.
constexpr const char* kPartialPrefix = ".capture-";
constexpr const char* kPartialSuffix = ".part";
constexpr auto kPartialCaptureAge = std::chrono::hours(1);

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
std::error_code write_all(std::FILE* file, std::span<const std::uint8_t> bytes)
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

#ifdef VELKOR_BAND_PROBE
capture_detail::BandProbe& band_probe()
{
    static capture_detail::BandProbe probe;
    return probe;
}
#endif

// The display's rows in bands, grabbed by the session's capturer as the encoder asks for them.
class DisplayRows final : public PngRowSource {
public:
    DisplayRows(platform::DisplayCapturer& capturer, std::size_t index)
        : m_capturer(capturer)
        , m_index(index)
    {
    }
    Result<void> reserve(std::uint32_t rows, std::size_t bands) override
    {
        return m_capturer.reserve_bands(m_index, rows, bands);
    }
    Result<Band> fetch(std::size_t band, std::uint32_t first, std::uint32_t count) override
    {
#ifdef VELKOR_BAND_PROBE
        if (band_probe())
            band_probe()(m_index, first, count);
#endif
        auto grabbed = m_capturer.capture_band(m_index, band, first, count);
        if (!grabbed)
            return fail(std::move(grabbed).error());
        return Band { grabbed->pixels, grabbed->stride };
    }

private:
    platform::DisplayCapturer& m_capturer;
    std::size_t m_index;
};

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// A file that cannot be made under its name: one that exists already is reported as the system says.
CaptureError create_error(std::error_code error)
{
    if (error == std::errc::file_exists)
        return CaptureError::io(error);
    return CaptureError::io(error, "Failed to create capture file (disk full?): " + system_error_text(error));
}

// A capture file written as its PNG is made: the PNG's SHA-256 taken and the PNG sealed piece by piece,
// into a file of a passing name in the captures folder that takes the digest's name at the end. The
// cipher (and so the key) and the file are set up at the first piece, which comes once the first strip
// is grabbed and compressed: a display whose grab fails at once is reported as such, before the key is
// needed. A grab that fails in a later band comes after the key's and the file's own failures.
class CaptureFileSink final : public PngSink {
public:
    explicit CaptureFileSink(fs::path folder)
        : m_folder(std::move(folder))
    {
    }

    // Why the last write failed.
    std::optional<CaptureError> error;

    bool write(std::span<const std::uint8_t> bytes) override
    {
        if (!m_started && !start())
            return false;
        EVP_DigestUpdate(m_digest.get(), bytes.data(), bytes.size());
        while (!bytes.empty()) {
            std::size_t take = std::min(bytes.size(), m_pending.size() - m_used);
            if (auto sealed = m_sealer->seal(bytes.first(take), m_pending.data() + m_used); !sealed) {
                error = CaptureError::crypto(sealed.error());
                return false;
            }
            m_used += take;
            bytes = bytes.subspan(take);
            if (m_used == m_pending.size() && !flush())
                return false;
        }
        return true;
    }

    // After the PNG's last byte: the tag, and the file under its own name.
    Result<CaptureItem, CaptureError> finish(std::uint32_t index)
    {
        auto tag = m_sealer->finish();
        if (!tag) {
            discard();
            return fail(CaptureError::crypto(tag.error()));
        }
        std::span<const std::uint8_t> rest(*tag);
        while (!rest.empty()) {
            std::size_t take = std::min(rest.size(), m_pending.size() - m_used);
            std::copy_n(rest.begin(), take, m_pending.begin() + static_cast<std::ptrdiff_t>(m_used));
            m_used += take;
            rest = rest.subspan(take);
            if (m_used == m_pending.size() && !flush())
                return fail(std::move(*error));
        }
        if (!flush())
            return fail(std::move(*error));
        m_file.reset();

        std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_digest.get(), digest.data(), &length);
        CaptureItem item;
        item.sha256 = capture_detail::hex(std::span<const std::uint8_t>(digest.data(), length));
        item.monitor_index = index;
        fs::path file = m_folder / ("capture-" + item.sha256 + "-" + std::to_string(index) + ".bin");
        // Replaces a capture of the same bytes, as writing it afresh would.
        std::error_code renamed;
        fs::rename(m_temporary, file, renamed);
        if (renamed) {
            discard();
            return fail(create_error(renamed));
        }
        item.path = path_to_utf8(file);
        item.encrypted = true;
        return item;
    }

    // Removes what was written: the capture failed before its file was complete.
    void discard()
    {
        m_file.reset();
        if (!m_temporary.empty()) {
            std::error_code ignored;
            fs::remove(m_temporary, ignored);
        }
    }

private:
    bool start()
    {
        m_started = true;
        auto sealer = CaptureSealer::begin();
        if (!sealer) {
            error = CaptureError::crypto(sealer.error());
            return false;
        }
        m_sealer.emplace(std::move(*sealer));
        m_digest.reset(EVP_MD_CTX_new());
        if (!m_digest || EVP_DigestInit_ex(m_digest.get(), EVP_sha256(), nullptr) != 1)
            throw std::bad_alloc();
        std::array<std::uint8_t, 8> name {};
        std::random_device random;
        for (auto& byte : name)
            byte = static_cast<std::uint8_t>(random());
        m_temporary = m_folder / (kPartialPrefix + capture_detail::hex(name) + kPartialSuffix);
        errno = 0;
        m_file = open_file(m_temporary, true);
        if (!m_file) {
            error = create_error(last_system_error());
            return false;
        }
        // Unbuffered, so that each write reaches the system and its failure is seen here.
        std::setvbuf(m_file.get(), nullptr, _IONBF, 0);
        m_pending.resize(kPendingBytes);
        if (auto failed = write_all(m_file.get(), m_sealer->nonce())) {
            error
                = CaptureError::io(failed, "Failed to write capture nonce (disk full?): " + system_error_text(failed));
            m_file.reset();
            return false;
        }
        return true;
    }

    // A file that could not be written whole stays as far as it was written.
    bool flush()
    {
        if (auto failed = write_all(m_file.get(), std::span<const std::uint8_t>(m_pending.data(), m_used))) {
            error = CaptureError::io(failed, "Failed to write capture data (disk full?): " + system_error_text(failed));
            m_file.reset();
            return false;
        }
        m_used = 0;
        return true;
    }

    static constexpr std::size_t kPendingBytes = 64 * 1024;
    fs::path m_folder;
    fs::path m_temporary;
    File m_file;
    std::optional<CaptureSealer> m_sealer;
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> m_digest;
    std::vector<std::uint8_t> m_pending; // ciphertext not yet written
    std::size_t m_used { 0 };
    bool m_started { false };
};

// A path in the notation the guard compares, UTF-8 on every system.
std::string path_text(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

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
        return platform::path_is_within(text, folder, platform::kNativeNotation)
            && !platform::path_is_within(folder, text, platform::kNativeNotation);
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

void sweep_partial_captures(const AppHandle& app)
{
    if (auto data_dir = app.app_data_dir())
        capture_detail::sweep_partial_captures(*data_dir / "captures", fs::file_time_type::clock::now());
}

namespace capture_detail {

#ifdef VELKOR_BAND_PROBE
void set_band_probe(BandProbe probe)
{
    band_probe() = std::move(probe);
}
#endif

void sweep_partial_captures(const fs::path& folder, fs::file_time_type now)
{
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = path_to_utf8(entry->path().filename());
        if (!name.starts_with(kPartialPrefix) || !name.ends_with(kPartialSuffix))
            continue;
        // A capture being written is written to all the time; links and folders are no capture's.
        std::error_code ignored;
        if (!entry->is_regular_file(ignored) || entry->is_symlink(ignored))
            continue;
        const auto written = entry->last_write_time(ignored);
        if (!ignored && now - written >= kPartialCaptureAge)
            fs::remove(entry->path(), ignored);
    }
}

std::string hex(std::span<const std::uint8_t> bytes)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0xf];
    }
    return text;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return hex(std::span<const std::uint8_t>(digest.data(), length));
}

Result<StoredDisplay, CaptureError> store_display(
    platform::DisplayCapturer& capturer, std::size_t index, const fs::path& folder, PngEncoder& encoder)
{
    const platform::DisplayInfo& info = capturer.displays().at(index);
    DisplayRows rows(capturer, index);
    CaptureFileSink file(folder);
    auto encoded = encoder.encode(rows, info.width, info.height, PixelOrder::Bgrx, file);
    if (!encoded) {
        PngStreamError error = std::move(encoded).error();
        // Only a write that failed leaves its file, as far as it was written.
        if (error.kind != PngStreamError::Kind::Sink || file.error->kind != CaptureError::Kind::Io)
            file.discard();
        if (error.kind == PngStreamError::Kind::Sink)
            return fail(std::move(*file.error));
        if (error.kind == PngStreamError::Kind::Source)
            return StoredDisplay { std::nullopt, std::move(error.message) };
        return fail(CaptureError::capture(std::move(error.message)));
    }
    auto stored = file.finish(static_cast<std::uint32_t>(index));
    if (!stored)
        return fail(std::move(stored).error());
    stored->width = info.width;
    stored->height = info.height;
    return StoredDisplay { std::move(*stored), {} };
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
    if (run->starts_session())
        capture_detail::sweep_partial_captures(folder, fs::file_time_type::clock::now());

    CaptureResult result;
    std::size_t count = capture_all ? displays.size() : 1;
    for (std::size_t index = 0; index < count; ++index) {
        auto stored = capture_detail::store_display(run->capturer(), index, folder, run->encoder());
        if (!stored)
            return fail(std::move(stored).error());
        if (!stored->item) {
            std::fprintf(stderr, "monitor %zu capture failed: %s\n", index, stored->grab_error.c_str());
            continue;
        }
        result.captures.push_back(std::move(*stored->item));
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
