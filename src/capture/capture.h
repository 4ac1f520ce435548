#pragma once
// Screen capture commands and the one confined routine that deletes capture files.

#include "base/app_handle.h"
#include "capture/capture_key.h"
#include "capture/capture_session.h"
#include "capture/png_writer.h"
#include "base/json_write.h"
#include "platform/display.h"
#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace velkor {

struct CaptureError {
    enum class Kind { NotSupported, Io, Capture, Crypto };
    Kind kind { Kind::Io };
    std::string message; // the inner text, shown after the kind's prefix
    std::error_code code; // Io only: the system error, when there is one

    // "capture not supported: ", "io error: ", "capture error: " or "crypto error: " + message
    std::string display_text() const;

    static CaptureError not_supported(std::string message);
    // The system's text for the code, then " (os error <code>)".
    static CaptureError io(std::error_code code);
    // An error of the same kind as `code` that shows `message` alone.
    static CaptureError io(std::error_code code, std::string message);
    static CaptureError capture(std::string message);
    static CaptureError crypto(const SecureStoreError& error);
};

// "<system message> (os error <code>)"
std::string system_error_text(std::error_code code);

struct CaptureItem {
    std::string path;
    std::string sha256;
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    std::uint32_t monitor_index { 0 };
    bool encrypted { true };
};

struct CaptureResult {
    std::vector<CaptureItem> captures;
    bool permission_required { false };
    bool supported { true };
    std::optional<std::string> reason;
};

struct ScreenPermission {
    bool granted { true };
    std::string platform;
};

// Captures the first display (or every one) into encrypted files under <data folder>/captures, with
// what the program's capture session keeps between runs.
Result<CaptureResult, CaptureError> capture_screenshot(const AppHandle& app, bool capture_all);
Result<CaptureResult, CaptureError> capture_screenshot(const AppHandle& app, bool capture_all, CaptureSession& session);
// The decrypted PNG of one capture file inside the captures folder.
Result<std::vector<std::uint8_t>, CaptureError> read_capture_file(const AppHandle& app, const std::string& path);
Result<void, CaptureError> delete_capture(const std::string& path, const AppHandle& app);
ScreenPermission screen_permission();

// Refuses any path that is not a file below <data folder>/captures: the queue, its journal and the browser
// profile beside it are never read or deleted through a capture path. The path itself is not rewritten.
Result<void, CaptureError> ensure_in_captures_folder(const AppHandle& app, const std::string& path);

// The only deletion of capture files. A path that does not exist is a success.
Result<void, CaptureError> delete_capture_file(const AppHandle& app, const std::string& path);

// Removes the partial files of captures cut short (the process ended while one was written) from the
// captures folder: those not written to for an hour, far longer than any capture runs. What cannot be
// listed or removed is left for the next time.
void sweep_partial_captures(const AppHandle& app);

// JSON writers of the results.
void write_capture_item(JsonWriter& writer, const CaptureItem& item);
void write_capture_result(JsonWriter& writer, const CaptureResult& result);
void write_screen_permission(JsonWriter& writer, const ScreenPermission& permission);
// Whole JSON texts, as the dispatcher answers them.
std::string capture_result_json(const CaptureResult& result);
std::string screen_permission_json(const ScreenPermission& permission);
// The image as a JSON array of byte values.
std::string capture_bytes_json(std::span<const std::uint8_t> png);

// Internal steps, public for the tests and the benchmark.
namespace capture_detail {
// What became of one display: its file, or the grab's failure, which leaves the display out.
struct StoredDisplay {
    std::optional<CaptureItem> item;
    std::string grab_error;
};
// One display, start to end: grabbed in bands and encoded as PNG (red and blue swapped, the padding byte
// made opaque), digest and seal taken and the file in `folder` written as the PNG is made. Nothing of the
// file stays when a grab or the encoder fails; a write that fails leaves what it wrote.
Result<StoredDisplay, CaptureError> store_display(
    platform::DisplayCapturer& capturer, std::size_t index, const std::filesystem::path& folder, PngEncoder& encoder);
#ifdef VELKOR_BAND_PROBE
// Only in the capture tests' build: called on the capturing thread before each band of a display is
// grabbed, with the band's rows, so that a test can change the screen between two bands.
using BandProbe = std::function<void(std::size_t index, std::uint32_t first, std::uint32_t count)>;
void set_band_probe(BandProbe probe);
#endif
// The sweep, as of `now`.
void sweep_partial_captures(const std::filesystem::path& folder, std::filesystem::file_time_type now);
std::string hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
} // namespace capture_detail

} // namespace velkor
