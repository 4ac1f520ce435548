// The capture commands on a real X server: a private Xvfb whose one screen is split into two RandR
// monitors, the real Secret Service of the test session for the key, and real files in temp folders.

#include "capture/capture.h"
#include "platform/path_notation.h"
#include "support/processes.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <png.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <csignal>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

namespace {

using namespace velkor;
namespace fs = std::filesystem;
using velkor::testing::PrivateXvfb;
using velkor::testing::run_program;
using velkor::testing::TempDir;
using namespace std::chrono_literals;

constexpr int kScreenWidth = 640;
constexpr int kScreenHeight = 480;
constexpr int kMonitorWidth = kScreenWidth / 2;

// The pattern on the screen: a smooth gradient on the left monitor (compresses to little), noise on
// the right (compresses hardly at all). Returns red, green, blue.
std::array<std::uint8_t, 3> pattern_at(int x, int y)
{
    if (x < kMonitorWidth)
        return { static_cast<std::uint8_t>(x * 255 / kMonitorWidth), static_cast<std::uint8_t>(y * 255 / kScreenHeight),
            static_cast<std::uint8_t>(90) };
    std::uint32_t h = static_cast<std::uint32_t>(x) * 0x9E3779B1u ^ static_cast<std::uint32_t>(y) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return { static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h >> 16) };
}

// Sets the pattern as the root window's background; the connection stays open for the suite.
Display* paint_root()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return nullptr;
    int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    Pixmap pixmap = XCreatePixmap(display, root, kScreenWidth, kScreenHeight, DefaultDepth(display, screen));
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap, 0,
        nullptr, kScreenWidth, kScreenHeight, 32, 0);
    image->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(image->bytes_per_line) * kScreenHeight));
    for (int y = 0; y < kScreenHeight; ++y)
        for (int x = 0; x < kScreenWidth; ++x) {
            auto [r, g, b] = pattern_at(x, y);
            XPutPixel(image, x, y, (unsigned long)r << 16 | (unsigned long)g << 8 | b);
        }
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, kScreenWidth, kScreenHeight);
    XFreeGC(display, gc);
    XDestroyImage(image);
    XSetWindowBackgroundPixmap(display, root, pixmap);
    XClearWindow(display, root);
    XFreePixmap(display, pixmap);
    XSync(display, False);
    return display;
}

struct DecodedPng {
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    std::vector<std::uint8_t> rgba;
    int colour_type { -1 };
};

std::optional<DecodedPng> decode(const std::vector<std::uint8_t>& png)
{
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return std::nullopt;
    DecodedPng decoded;
    decoded.width = image.width;
    decoded.height = image.height;
    decoded.colour_type = png[25]; // IHDR's colour type byte
    image.format = PNG_FORMAT_RGBA;
    decoded.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr))
        return std::nullopt;
    return decoded;
}

std::vector<std::uint8_t> expected_pixels(int left)
{
    std::vector<std::uint8_t> rgba;
    for (int y = 0; y < kScreenHeight; ++y)
        for (int x = left; x < left + kMonitorWidth; ++x) {
            auto [r, g, b] = pattern_at(x, y);
            rgba.insert(rgba.end(), { r, g, b, 255 });
        }
    return rgba;
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> sealed_file_bytes(std::string_view plaintext)
{
    auto sealed = encrypt_capture(std::vector<std::uint8_t>(plaintext.begin(), plaintext.end()));
    EXPECT_TRUE(sealed.ok()) << sealed.error().display_text();
    std::vector<std::uint8_t> bytes = sealed->nonce;
    bytes.insert(bytes.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
    return bytes;
}

class CaptureOnXvfb : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_server = new PrivateXvfb;
        ASSERT_TRUE(s_server->start(kScreenWidth, kScreenHeight, { "+extension", "RANDR" })) << "Xvfb did not start";
        s_server->use();
        s_painter = paint_root();
        ASSERT_NE(s_painter, nullptr);
        std::string half = std::to_string(kMonitorWidth) + "/85x" + std::to_string(kScreenHeight) + "/127";
        ASSERT_TRUE(run_program({ "xrandr", "--setmonitor", "left", half + "+0+0", "screen" }));
        ASSERT_TRUE(run_program(
            { "xrandr", "--setmonitor", "right", half + "+" + std::to_string(kMonitorWidth) + "+0", "none" }));
    }
    static void TearDownTestSuite()
    {
        if (s_painter)
            XCloseDisplay(s_painter);
        delete s_server;
    }

    TempDir m_data;
    AppHandle m_app { m_data.path() };

    static inline PrivateXvfb* s_server = nullptr;
    static inline Display* s_painter = nullptr;
};

TEST_F(CaptureOnXvfb, EveryDisplayBecomesAFileThatReadsBackAsItsPixels)
{
    auto result = capture_screenshot(m_app, true);
    ASSERT_TRUE(result.ok()) << result.error().display_text();
    ASSERT_EQ(result->captures.size(), 2u);
    for (std::uint32_t index = 0; index < 2; ++index) {
        const CaptureItem& item = result->captures[index];
        SCOPED_TRACE(item.path);
        EXPECT_EQ(item.monitor_index, index);
        EXPECT_EQ(item.width, std::uint32_t(kMonitorWidth));
        EXPECT_EQ(item.height, std::uint32_t(kScreenHeight));
        EXPECT_TRUE(item.encrypted);
        EXPECT_EQ(fs::path(item.path),
            m_data.path() / "captures" / ("capture-" + item.sha256 + "-" + std::to_string(index) + ".bin"));

        auto png = read_capture_file(m_app, item.path);
        ASSERT_TRUE(png.ok()) << png.error().display_text();
        EXPECT_EQ(capture_detail::sha256_hex(*png), item.sha256);
        EXPECT_EQ(fs::file_size(item.path), png->size() + 28);
        auto decoded = decode(*png);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->colour_type, 6);
        EXPECT_EQ(decoded->width, item.width);
        EXPECT_EQ(decoded->height, item.height);
        // Colour order and an opaque alpha: exactly what is on that half of the screen.
        EXPECT_TRUE(decoded->rgba == expected_pixels(static_cast<int>(index) * kMonitorWidth));
    }
    EXPECT_FALSE(result->permission_required);
    EXPECT_TRUE(result->supported);
    EXPECT_FALSE(result->reason.has_value());
}

TEST_F(CaptureOnXvfb, WithoutCaptureAllOnlyTheFirstDisplay)
{
    auto result = capture_screenshot(m_app, false);
    ASSERT_TRUE(result.ok()) << result.error().display_text();
    ASSERT_EQ(result->captures.size(), 1u);
    EXPECT_EQ(result->captures[0].monitor_index, 0u);
    EXPECT_TRUE(result->captures[0].path.ends_with("-0.bin"));
    EXPECT_EQ(std::distance(fs::directory_iterator(m_data.path() / "captures"), fs::directory_iterator()), 1);
}

TEST_F(CaptureOnXvfb, AFullDiskStopsTheRunAndLeavesWhatWasWritten)
{
    // The gradient half encodes far below the limit, the noise half far above it.
    constexpr rlim_t kLimit = 128 * 1024;
    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = kLimit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto result = capture_screenshot(m_app, true);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous_handler);

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display_text(),
        "io error: Failed to write capture data (disk full?): File too large (os error 27)");
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(m_data.path() / "captures"))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return a.string().ends_with("-0.bin") && !b.string().ends_with("-0.bin");
    });
    ASSERT_EQ(files.size(), 2u);
    ASSERT_TRUE(files[0].string().ends_with("-0.bin"));
    EXPECT_TRUE(read_capture_file(m_app, files[0].string()).ok());
    EXPECT_EQ(fs::file_size(files[1]), kLimit);
}

// What this process holds on the system's side: threads, open files (the X connection among them) and
// shared-memory segments it created that are still there.
struct ProcessHoldings {
    int threads { 0 };
    int files { 0 };
    std::set<long> segments;

    static ProcessHoldings now()
    {
        ProcessHoldings holdings;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task"))
            ++holdings.threads;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
            ++holdings.files;
        std::ifstream table("/proc/sysvipc/shm");
        std::string header;
        std::getline(table, header);
        long key = 0;
        long id = 0;
        long perms = 0;
        long size = 0;
        long creator = 0;
        std::string rest;
        while (table >> key >> id >> perms >> size >> creator && std::getline(table, rest))
            if (creator == getpid())
                holdings.segments.insert(id);
        return holdings;
    }
};

// A joined thread can stay listed in /proc for a moment after it has ended: wait for the count to settle.
ProcessHoldings await_threads(int threads)
{
    auto deadline = std::chrono::steady_clock::now() + 5s;
    auto holdings = ProcessHoldings::now();
    while (holdings.threads != threads && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        holdings = ProcessHoldings::now();
    }
    return holdings;
}

TEST_F(CaptureOnXvfb, WhatRunsKeepIsReusedAndLetGoAfterTheIdleTime)
{
    auto now = std::chrono::steady_clock::now();
    CaptureSessionOptions options;
    options.idle_limit = 3min;
    options.clock = [&now] { return now; };
    CaptureSession session(options);
    // The capture key, loaded once, keeps the Secret Service's connection and threads for good.
    ASSERT_TRUE(encrypt_capture(std::vector<std::uint8_t>(1)).ok());
    const auto before = ProcessHoldings::now();
    EXPECT_TRUE(session.holdings().empty());

    ASSERT_TRUE(capture_screenshot(m_app, true, session).ok());
    auto held = session.holdings();
    EXPECT_TRUE(held.connection);
    EXPECT_EQ(held.segments, 2u);
    EXPECT_GT(held.buffer_bytes, 0u);
    EXPECT_GT(held.threads, 1u); // the workers and the release timer
    auto kept = ProcessHoldings::now();
    EXPECT_EQ(kept.segments.size(), before.segments.size() + 2);

    // Just short of the idle time nothing goes, and the next run uses the same segments.
    now += 3min - 1s;
    session.release_if_idle();
    ASSERT_TRUE(capture_screenshot(m_app, true, session).ok());
    EXPECT_EQ(ProcessHoldings::now().segments, kept.segments);
    EXPECT_EQ(session.holdings().segments, 2u);

    // The idle time counts from the last run.
    now += 3min - 1s;
    session.release_if_idle();
    EXPECT_TRUE(session.holdings().connection);
    now += 1s;
    session.release_if_idle();
    auto released = session.holdings();
    EXPECT_TRUE(released.empty()) << released.connection << " " << released.segments << " " << released.buffer_bytes
                                  << " " << released.threads;
    auto after = await_threads(before.threads);
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.files, before.files);
    EXPECT_EQ(after.segments, before.segments);

    // And it starts again from nothing.
    auto again = capture_screenshot(m_app, true, session);
    ASSERT_TRUE(again.ok()) << again.error().display_text();
    EXPECT_EQ(again->captures.size(), 2u);
    EXPECT_EQ(session.holdings().segments, 2u);
}

TEST_F(CaptureOnXvfb, AnotherDisplayLayoutLetsTheOldSegmentsGo)
{
    CaptureSession session;
    const auto before = ProcessHoldings::now().segments;
    // The segments this session made since `before`.
    auto made = [&before] {
        std::set<long> segments;
        for (long id : ProcessHoldings::now().segments)
            if (!before.contains(id))
                segments.insert(id);
        return segments;
    };
    ASSERT_TRUE(capture_screenshot(m_app, true, session).ok());
    auto two = made();
    ASSERT_EQ(two.size(), 2u);
    ASSERT_TRUE(run_program({ "xrandr", "--delmonitor", "right" }));
    auto one = capture_screenshot(m_app, true, session);
    std::string half = std::to_string(kMonitorWidth) + "/85x" + std::to_string(kScreenHeight) + "/127";
    ASSERT_TRUE(
        run_program({ "xrandr", "--setmonitor", "right", half + "+" + std::to_string(kMonitorWidth) + "+0", "none" }));

    ASSERT_TRUE(one.ok()) << one.error().display_text();
    ASSERT_EQ(one->captures.size(), 1u);
    auto decoded = decode(*read_capture_file(m_app, one->captures[0].path));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(decoded->rgba == expected_pixels(0));
    EXPECT_EQ(session.holdings().segments, 1u);
    auto now_held = made();
    EXPECT_EQ(now_held.size(), 1u);
    for (long id : now_held)
        EXPECT_FALSE(two.contains(id)) << "a segment of the old layout is still there";
}

// The file is written as the strips come: a strip that fails before the first write, after some, or as
// the last one fails the command, and nothing of the file stays.
TEST_F(CaptureOnXvfb, AWorkerThatFailsFailsTheCommandAndWritesNothing)
{
    for (std::size_t failing : { std::size_t(0), std::size_t(200), std::size_t(kScreenHeight - 1) }) {
        SCOPED_TRACE(failing);
        CaptureSessionOptions options;
        options.png.strip_bytes = 1; // a strip per row
        options.png.failing_strip = failing;
        CaptureSession session(options);
        auto result = capture_screenshot(m_app, true, session);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().display_text(), "capture error: PNG encoding failed: out of memory");
        EXPECT_TRUE(fs::is_empty(m_data.path() / "captures"));
    }
}

// The name is the PNG's digest, known only at the end: the same screen again lands on the same name and
// replaces the file.
TEST_F(CaptureOnXvfb, TheSameScreenTwiceIsOneFile)
{
    auto first = capture_screenshot(m_app, false);
    auto second = capture_screenshot(m_app, false);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->captures[0].path, second->captures[0].path);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_data.path() / "captures"), fs::directory_iterator()), 1);
    auto decoded = decode(*read_capture_file(m_app, second->captures[0].path));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(decoded->rgba == expected_pixels(0));
}

// A session that starts (the program's first capture, or the first after it let everything go) sweeps the
// partial files of captures cut short, and leaves the one a capture could still be writing.
TEST_F(CaptureOnXvfb, ASessionThatStartsSweepsOldPartialFiles)
{
    const fs::path captures = m_data.path() / "captures";
    fs::create_directories(captures);
    std::ofstream(captures / ".capture-0123456789abcdef.part") << "cut short";
    std::ofstream(captures / ".capture-fedcba9876543210.part") << "being written";
    fs::last_write_time(captures / ".capture-0123456789abcdef.part", fs::file_time_type::clock::now() - 2h);
    CaptureSession session;
    auto result = capture_screenshot(m_app, false, session);
    ASSERT_TRUE(result.ok()) << result.error().display_text();
    EXPECT_FALSE(fs::exists(captures / ".capture-0123456789abcdef.part"));
    EXPECT_TRUE(fs::exists(captures / ".capture-fedcba9876543210.part"));
    EXPECT_TRUE(fs::exists(result->captures[0].path));
}

// A server that goes away between runs: the kept connection is found lost, a fresh one is tried, and
// the command fails with the connection's text instead of ending the process.
TEST(CaptureSessionServer, AServerGoneBetweenRunsIsACaptureError)
{
    std::string session_display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    TempDir data;
    AppHandle app(data.path());
    CaptureSession session;
    std::string name;
    {
        PrivateXvfb server;
        ASSERT_TRUE(server.start(64, 48));
        server.use();
        name = std::getenv("DISPLAY");
        auto first = capture_screenshot(app, false, session);
        ASSERT_TRUE(first.ok()) << first.error().display_text();
        EXPECT_TRUE(session.holdings().connection);
    }
    auto gone = capture_screenshot(app, false, session);
    setenv("DISPLAY", session_display.c_str(), 1);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().display_text(), "capture error: cannot open X display \"" + name + "\"");
    EXPECT_FALSE(session.holdings().connection);
}

// A server that shares no memory: every band is read over the connection, and the file holds exactly the
// screen's pixels all the same.
TEST(CaptureWithoutSharedMemory, BandsReadOverTheConnectionAreExactlyThePixels)
{
    std::string session_display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    TempDir data;
    AppHandle app(data.path());
    CaptureSessionOptions options;
    options.png.strip_bytes = 20000; // many bands
    CaptureSession session(options);
    std::optional<DecodedPng> decoded;
    {
        PrivateXvfb server;
        ASSERT_TRUE(server.start(kScreenWidth, kScreenHeight, { "-extension", "MIT-SHM" }));
        server.use();
        Display* painter = paint_root();
        ASSERT_NE(painter, nullptr);
        auto result = capture_screenshot(app, false, session);
        ASSERT_TRUE(result.ok()) << result.error().display_text();
        ASSERT_EQ(result->captures.size(), 1u);
        EXPECT_EQ(session.holdings().segments, 0u);
        decoded = decode(*read_capture_file(app, result->captures[0].path));
        XCloseDisplay(painter);
    }
    setenv("DISPLAY", session_display.c_str(), 1);
    ASSERT_TRUE(decoded.has_value());
    std::vector<std::uint8_t> expected;
    for (int y = 0; y < kScreenHeight; ++y)
        for (int x = 0; x < kScreenWidth; ++x) {
            auto [r, g, b] = pattern_at(x, y);
            expected.insert(expected.end(), { r, g, b, 255 });
        }
    EXPECT_TRUE(decoded->rgba == expected);
}

// A private Xvfb with two X screens, the first of which shrinks while its display is grabbed: what a monitor
// unplugged, a laptop undocked or a rotation does to the root window while a capture runs.
class TwoScreens {
public:
    static constexpr int kWidth = 1920;
    static constexpr int kHeight = 2160;
    static constexpr int kOtherWidth = 320;
    static constexpr int kOtherHeight = 240;

    void start()
    {
        ASSERT_TRUE(m_server.start(kWidth, kHeight,
            { "-screen", "1", std::to_string(kOtherWidth) + "x" + std::to_string(kOtherHeight) + "x24", "+extension",
                "RANDR" }));
        m_server.use();
        // Held open, so that the server keeps its changed screen rather than reset.
        m_painter = XOpenDisplay(nullptr);
        ASSERT_NE(m_painter, nullptr);
        ASSERT_EQ(ScreenCount(m_painter), 2);
        Window other = RootWindow(m_painter, 1);
        XSetWindowBackground(m_painter, other, 0x336699);
        XClearWindow(m_painter, other);
        XSync(m_painter, False);
        ASSERT_TRUE(turn_off_first_output());
    }
    ~TwoScreens()
    {
        capture_detail::set_band_probe({});
        if (m_painter)
            XCloseDisplay(m_painter);
        setenv("DISPLAY", m_session_display.c_str(), 1);
    }

    // Shrinks the first screen just before the band of its display that holds `row` is grabbed.
    void shrink_before_row(int row)
    {
        capture_detail::set_band_probe([this, row](std::size_t index, std::uint32_t first, std::uint32_t count) {
            if (index == 0 && !m_shrunk && first + count > static_cast<std::uint32_t>(row)) {
                XRRSetScreenSize(m_painter, RootWindow(m_painter, 0), 64, 64, 17, 17);
                XSync(m_painter, False);
                m_shrunk = true;
            }
        });
    }
    // Whether the first screen was shrunk, as the server now says.
    bool shrunk() const
    {
        XWindowAttributes attributes {};
        return m_shrunk && XGetWindowAttributes(m_painter, RootWindow(m_painter, 0), &attributes)
            && attributes.width == 64;
    }

    // Four bands of the first display, large enough that a worker is most often still filtering one when the
    // next is grabbed.
    static CaptureSessionOptions banded()
    {
        CaptureSessionOptions options;
        options.png.strip_bytes = std::size_t(kWidth * 4 + 1) * (kHeight / 4);
        return options;
    }

    static std::vector<std::uint8_t> other_screen_pixels()
    {
        std::vector<std::uint8_t> rgba;
        for (int i = 0; i < kOtherWidth * kOtherHeight; ++i)
            rgba.insert(rgba.end(), { 0x33, 0x66, 0x99, 255 });
        return rgba;
    }

private:
    // The first screen's CRTC off, as `xrandr --output screen --off` does: the screen keeps its size, and
    // may now be made smaller than what it showed. The shrink itself is then the one request that
    // `xrandr --fb 64x64` makes, so that it is done by the time the grab's next request reaches the server
    // while a worker still reads the band grabbed before.
    bool turn_off_first_output()
    {
        XRRScreenResources* resources = XRRGetScreenResources(m_painter, RootWindow(m_painter, 0));
        if (!resources)
            return false;
        bool off = true;
        for (int i = 0; i < resources->ncrtc; ++i)
            off = XRRSetCrtcConfig(
                      m_painter, resources, resources->crtcs[i], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0)
                    == RRSetConfigSuccess
                && off;
        XRRFreeScreenResources(resources);
        return off;
    }

    PrivateXvfb m_server;
    std::string m_session_display { std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "" };
    Display* m_painter { nullptr };
    bool m_shrunk { false };
};

std::vector<fs::path> files_in(const fs::path& folder)
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        found.push_back(entry.path());
    return found;
}

// The band that fails is that display's failure alone: one line on standard error, no file of it (neither
// the capture nor its partial file), and the other screen's display is captured whole.
TEST(CaptureWhileTheScreenChanges, AScreenThatShrinksInAnyBandLeavesOnlyItsDisplayOut)
{
    struct Case {
        const char* band;
        int row;
    };
    const Case cases[] = { { "first", 0 }, { "middle", TwoScreens::kHeight / 2 }, { "last", TwoScreens::kHeight - 1 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.band);
        TwoScreens screens;
        ASSERT_NO_FATAL_FAILURE(screens.start());
        TempDir data;
        AppHandle app(data.path());
        CaptureSession session(TwoScreens::banded());
        screens.shrink_before_row(c.row);
        ::testing::internal::CaptureStderr();
        auto result = capture_screenshot(app, true, session);
        const std::string errors = ::testing::internal::GetCapturedStderr();

        ASSERT_TRUE(screens.shrunk());
        ASSERT_TRUE(result.ok()) << result.error().display_text();
        EXPECT_EQ(errors, "monitor 0 capture failed: XGetImage failed: BadMatch (invalid parameter attributes)\n");
        ASSERT_EQ(result->captures.size(), 1u);
        const CaptureItem& item = result->captures[0];
        EXPECT_EQ(item.monitor_index, 1u);
        EXPECT_EQ(files_in(data.path() / "captures"), std::vector<fs::path> { fs::path(item.path) });
        auto png = read_capture_file(app, item.path);
        ASSERT_TRUE(png.ok()) << png.error().display_text();
        auto decoded = decode(*png);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->width, std::uint32_t(TwoScreens::kOtherWidth));
        EXPECT_EQ(decoded->height, std::uint32_t(TwoScreens::kOtherHeight));
        EXPECT_TRUE(decoded->rgba == TwoScreens::other_screen_pixels());
    }
}

// A grab that fails before any strip is made never asks for the key: with the credential store out of
// reach, the display is still reported as a failed grab, not as a crypto error.
TEST(CaptureWhileTheScreenChanges, AGrabThatFailsAtOnceIsReportedWithoutTheKey)
{
    TwoScreens screens;
    ASSERT_NO_FATAL_FAILURE(screens.start());
    TempDir data;
    AppHandle app(data.path());
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string session_bus = bus ? bus : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (data.path() / "no-bus").string()).c_str(), 1);
    const bool key_loaded_before = encrypt_capture(std::vector<std::uint8_t>(1)).ok();
    CaptureSession session(TwoScreens::banded());
    screens.shrink_before_row(0);
    ::testing::internal::CaptureStderr();
    auto result = capture_screenshot(app, false, session);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    setenv("DBUS_SESSION_BUS_ADDRESS", session_bus.c_str(), 1);
    if (key_loaded_before)
        GTEST_SKIP() << "the key was loaded earlier in this process";

    ASSERT_TRUE(result.ok()) << result.error().display_text();
    ASSERT_TRUE(screens.shrunk());
    EXPECT_TRUE(result->captures.empty());
    EXPECT_EQ(errors, "monitor 0 capture failed: XGetImage failed: BadMatch (invalid parameter attributes)\n");
    EXPECT_TRUE(files_in(data.path() / "captures").empty());
}

class CapturePaths : public ::testing::Test {
protected:
    CapturePaths()
    {
        fs::create_directories(m_data.path() / "captures" / "folder");
        fs::create_directories(m_data.path() / "webview" / "Local Storage");
        write_file(m_data.path() / "captures" / "x.bin", { 1, 2, 3 });
        // What lies beside the captures: the queue with its journal, the browser profile.
        for (const char* name : { "queue.db", "queue.db-wal", "queue.db-shm", "webview/Local Storage/000003.log" })
            write_file(m_data.path() / name, sealed_file_bytes("\x89PNG\r\n\x1a\n beside the captures"));
        write_file(m_outside.path() / "secret.bin", { 4, 5, 6 });
        fs::create_directory_symlink(m_outside.path(), m_data.path() / "link-out");
        fs::create_symlink(m_data.path() / "queue.db", m_data.path() / "captures" / "link-queue");
        fs::create_symlink(m_data.path() / "captures" / "x.bin", m_data.path() / "captures" / "link-in");
        fs::create_symlink(m_data.path() / "captures" / "x.bin", m_data.path() / "link-to-capture");
        fs::create_directory_symlink(m_data.path(), m_data.path() / "captures" / "link-data");
        fs::create_symlink(m_outside.path() / "gone", m_data.path() / "captures" / "dangling");
        fs::create_directory_symlink(m_data.path(), m_alias.path() / "data");
    }

    // Paths a page could name that reach something other than a capture file; every command refuses them.
    std::vector<std::string> beside_the_captures() const
    {
        return {
            inside("queue.db"),
            inside("queue.db-wal"),
            inside("queue.db-shm"),
            inside("webview"),
            inside("webview/Local Storage/000003.log"),
            inside("captures/../queue.db"),
            inside("captures/missing/../../queue.db-wal"),
            inside("captures/link-queue"),
            inside("captures/link-data/queue.db"),
            inside("link-out/secret.bin"),
            (m_outside.path() / "secret.bin").string(),
            outside_then_back_inside(),
        };
    }

    std::string inside(const std::string& rest) const { return (m_data.path() / rest).string(); }
    std::string outside_name() const { return m_outside.path().filename().string(); }
    // The system ends a path at its first NUL: what follows it only looks like a way back inside.
    std::string outside_then_back_inside() const
    {
        return (m_outside.path() / "secret.bin").string() + std::string(1, '\0') + "/../../"
            + m_data.path().filename().string() + "/captures";
    }

    TempDir m_data;
    TempDir m_outside;
    TempDir m_alias;
    AppHandle m_app { m_data.path() };
};

TEST_F(CapturePaths, TheGuardAdmitsOnlyPathsThatResolveInsideTheCapturesFolder)
{
    struct Case {
        std::string path;
        bool admitted;
    };
    std::vector<Case> cases = {
        { inside("captures/x.bin"), true },
        { inside("captures/missing.bin"), true },
        { inside("captures/folder/missing.bin"), true },
        { inside("captures/../captures/x.bin"), true },
        { inside("captures/missing/../x.bin"), true },
        { inside("captures/link-in"), true },
        { (m_alias.path() / "data" / "captures" / "x.bin").string(), true },
        // The captures folder itself, and what lies beside it.
        { inside("captures"), false },
        { inside("captures/"), false },
        { inside("captures/folder/.."), false },
        { m_data.path().string(), false },
        { inside("missing-folder/missing.bin"), false },
        // Names are compared exactly.
        { inside("Captures/x.bin"), false },
        { inside("captures-old/x.bin"), false },
        // A link outside the folder that leads into it: deleting it would remove the link beside the captures.
        { inside("link-to-capture"), false },
        { inside("../" + outside_name() + "/secret.bin"), false },
        // Not there yet, and still outside.
        { inside("../" + outside_name() + "/later.bin"), false },
        { inside("../elsewhere"), false },
        { inside("captures/missing/../../../" + outside_name() + "/secret.bin"), false },
        { inside("captures/x.bin/../../../" + outside_name()), false },
        { inside("link-out/later.bin"), false },
        // Where a dangling link would lead cannot be known.
        { inside("captures/dangling"), false },
        { "captures/x.bin", false },
        { "", false },
    };
    for (const auto& path : beside_the_captures())
        cases.push_back({ path, false });
    for (const auto& c : cases) {
        auto guard = ensure_in_captures_folder(m_app, c.path);
        EXPECT_EQ(guard.ok(), c.admitted) << c.path;
        if (!guard.ok()) {
            EXPECT_EQ(
                guard.error().display_text(), "capture not supported: attempted to access path outside app data dir");
        }
    }
}

TEST_F(CapturePaths, ReadingChecksTheFileBeforeAndAfterDecryption)
{
    write_file(inside("captures/empty.bin"), {});
    write_file(inside("captures/twelve.bin"), std::vector<std::uint8_t>(12, 1));
    write_file(inside("captures/thirteen.bin"), std::vector<std::uint8_t>(13, 1));
    write_file(inside("captures/text.bin"), sealed_file_bytes("a sealed text, not an image"));
    write_file(inside("captures/short.bin"), sealed_file_bytes("\x89PNG\r\n\x1a"));
    write_file(inside("captures/png.bin"), sealed_file_bytes("\x89PNG\r\n\x1a\n and the rest"));

    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        { inside("captures/missing.bin"), "capture not supported: capture file not found or was deleted" },
        { inside("captures/missing-folder/x.bin"), "capture not supported: capture file not found or was deleted" },
        { inside("captures/empty.bin"),
            "capture not supported: capture file is empty (corrupted or incomplete write)" },
        { inside("captures/twelve.bin"),
            "capture not supported: capture file is too small (corrupted or incomplete write)" },
        { inside("captures/thirteen.bin"), "crypto error: decryption error: aead operation failed" },
        { inside("captures/text.bin"),
            "capture not supported: capture file decrypted but contains invalid PNG data (corrupted)" },
        { inside("captures/short.bin"),
            "capture not supported: capture file decrypted but contains invalid PNG data (corrupted)" },
        { inside("captures/folder"), "io error: Is a directory (os error 21)" },
        { inside("../" + outside_name() + "/secret.bin"),
            "capture not supported: attempted to access path outside app data dir" },
    };
    for (const auto& c : cases) {
        auto read = read_capture_file(m_app, c.path);
        ASSERT_FALSE(read.ok()) << c.path;
        EXPECT_EQ(read.error().display_text(), c.error) << c.path;
    }
    auto png = read_capture_file(m_app, inside("captures/png.bin"));
    ASSERT_TRUE(png.ok()) << png.error().display_text();
    EXPECT_EQ(std::string(png->begin(), png->end()), "\x89PNG\r\n\x1a\n and the rest");
}

TEST_F(CapturePaths, DeletingRemovesFilesInsideOnly)
{
    EXPECT_TRUE(delete_capture(inside("captures/x.bin"), m_app).ok());
    EXPECT_FALSE(fs::exists(inside("captures/x.bin")));
    EXPECT_TRUE(delete_capture(inside("captures/x.bin"), m_app).ok()) << "a second delete is a success too";
    EXPECT_TRUE(delete_capture_file(m_app, inside("captures/missing-folder/x.bin")).ok());

    auto folder = delete_capture(inside("captures/folder"), m_app);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().display_text(), "io error: Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(inside("captures/folder")));
}

// The queue, its journal and the browser profile are neither read nor deleted, however the path reaches them.
TEST_F(CapturePaths, NothingBesideTheCapturesIsReadOrDeleted)
{
    std::vector<std::string> paths = beside_the_captures();
    paths.push_back(inside("link-to-capture"));
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        auto read = read_capture_file(m_app, path);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().display_text(), "capture not supported: attempted to access path outside app data dir");
        auto deleted = delete_capture(path, m_app);
        ASSERT_FALSE(deleted.ok());
        EXPECT_EQ(
            deleted.error().display_text(), "capture not supported: attempted to access path outside app data dir");
    }
    for (const char* name : { "queue.db", "queue.db-wal", "queue.db-shm", "webview/Local Storage/000003.log",
             "link-to-capture", "captures/link-queue" })
        EXPECT_TRUE(fs::exists(fs::symlink_status(m_data.path() / name))) << name;
    EXPECT_TRUE(fs::exists(m_outside.path() / "secret.bin"));
    // The same sealed bytes inside the folder read back: only the place refused them.
    write_file(inside("captures/copy.bin"), sealed_file_bytes("\x89PNG\r\n\x1a\n beside the captures"));
    EXPECT_TRUE(read_capture_file(m_app, inside("captures/copy.bin")).ok());
}

// The comparison the guard makes on Windows, fed Windows paths here: other drives, shares and the
// namespaces behind "\\?\" and "\\.\" never pass for the data folder.
TEST(CapturePathNotation, WindowsPathsPassOnlyOnTheFoldersOwnDriveAndNames)
{
    using platform::PathNotation;
    const std::string drive_folder = R"(C:\Users\Amal\AppData\Roaming\com.velkor.tracker.pro)";
    const std::string share_folder = R"(\\fileserver\home\amal\AppData\Roaming\com.velkor.tracker.pro)";
    struct Case {
        std::string folder;
        std::string path;
        bool admitted;
    };
    const Case cases[] = {
        { drive_folder, drive_folder + R"(\captures\capture-ab-0.bin)", true },
        { drive_folder, drive_folder, true },
        { drive_folder, drive_folder + R"(\)", true },
        { drive_folder, R"(c:\Users\Amal\AppData\Roaming\com.velkor.tracker.pro\queue.db)", true },
        { drive_folder, R"(C:/Users/Amal/AppData/Roaming/com.velkor.tracker.pro/captures/x.bin)", true },
        { drive_folder, R"(C:\Users\\Amal\AppData\Roaming\com.velkor.tracker.pro\\captures\x.bin)", true },
        { drive_folder, R"(\\?\C:\Users\Amal\AppData\Roaming\com.velkor.tracker.pro\captures\x.bin)", true },
        { R"(\\?\c:\Users\Amal\AppData\Roaming\com.velkor.tracker.pro)", drive_folder + R"(\x.bin)", true },
        // Another drive, in every notation.
        { drive_folder, R"(D:\Users\Amal\AppData\Roaming\com.velkor.tracker.pro\captures\x.bin)", false },
        { drive_folder, R"(\\?\D:\Users\Amal\AppData\Roaming\com.velkor.tracker.pro\captures\x.bin)", false },
        { drive_folder, R"(\\.\C:\Users\Amal\AppData\Roaming\com.velkor.tracker.pro\captures\x.bin)", false },
        { drive_folder,
            R"(\\?\Volume{9b1c2d3e-0000-0000-0000-100000000000}\Users\Amal\AppData\Roaming\com.velkor.tracker.pro\x)",
            false },
        { drive_folder, R"(\\fileserver\c$\Users\Amal\AppData\Roaming\com.velkor.tracker.pro\x.bin)", false },
        // Drive-relative and drive-less forms are not the folder's.
        { drive_folder, R"(C:Users\Amal\AppData\Roaming\com.velkor.tracker.pro\x.bin)", false },
        { drive_folder, R"(\Users\Amal\AppData\Roaming\com.velkor.tracker.pro\x.bin)", false },
        { drive_folder, R"(Users\Amal\AppData\Roaming\com.velkor.tracker.pro\x.bin)", false },
        // Names are whole and exact; a name that Windows could still read as ".." refuses.
        { drive_folder, R"(C:\Users\amal\AppData\Roaming\com.velkor.tracker.pro\x.bin)", false },
        { drive_folder, drive_folder + R"(-evil\x.bin)", false },
        { drive_folder, R"(C:\Users\Amal\AppData\Roaming)", false },
        { drive_folder, drive_folder + R"(\..\x.bin)", false },
        { drive_folder, drive_folder + R"(\captures\.. \.. \x.bin)", false },
        { drive_folder, drive_folder + R"(\. .\x.bin)", false },
        { drive_folder, "", false },
        // A folder on a share: its server and share name make its root.
        { share_folder, R"(\\?\UNC\fileserver\home\amal\AppData\Roaming\com.velkor.tracker.pro\x.bin)", true },
        { share_folder, R"(\\FILESERVER\Home\amal\AppData\Roaming\com.velkor.tracker.pro\x.bin)", true },
        { share_folder, R"(\\fileserver\other\amal\AppData\Roaming\com.velkor.tracker.pro\x.bin)", false },
        { share_folder, R"(\\otherserver\home\amal\AppData\Roaming\com.velkor.tracker.pro\x.bin)", false },
        { share_folder, R"(C:\fileserver\home\amal\AppData\Roaming\com.velkor.tracker.pro\x.bin)", false },
        { share_folder, R"(\\\fileserver\home\amal\AppData\Roaming\com.velkor.tracker.pro\x.bin)", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::path_is_within(c.path, c.folder, PathNotation::Windows), c.admitted) << c.path;
}

TEST(CapturePathNotation, PosixPathsTakeOnlySlashesAsSeparators)
{
    using platform::PathNotation;
    EXPECT_TRUE(platform::path_is_within(
        "/home/amal/.local/share/app//captures/x", "/home/amal/.local/share/app", PathNotation::Posix));
    // A backslash is part of a name here, and a drive letter is just a name.
    EXPECT_FALSE(platform::path_is_within(R"(/home/amal\x)", "/home/amal", PathNotation::Posix));
    EXPECT_FALSE(platform::path_is_within("C:/home/amal/x", "/home/amal", PathNotation::Posix));
    EXPECT_FALSE(platform::path_is_within("/home/amal/../x", "/home/amal", PathNotation::Posix));
    EXPECT_FALSE(platform::path_is_within("home/amal/x", "/home/amal", PathNotation::Posix));
}

TEST(CaptureFolder, WithoutADataFolderEveryCommandFailsAsAnIoError)
{
    AppHandle no_folder;
    auto guard = ensure_in_captures_folder(no_folder, "/tmp/x");
    ASSERT_FALSE(guard.ok());
    EXPECT_EQ(guard.error().display_text(), "io error: unknown path: the application data folder is not available");
}

TEST(CaptureJson, ResultsAreWrittenWithTheirKeysInOrder)
{
    CaptureResult result;
    result.captures.push_back({ "/data/captures/capture-ab-0.bin", "ab", 1920, 1080, 0, true });
    EXPECT_EQ(capture_result_json(result),
        R"({"captures":[{"path":"/data/captures/capture-ab-0.bin","sha256":"ab","width":1920,"height":1080,)"
        R"("monitor_index":0,"encrypted":true}],"permission_required":false,"supported":true,"reason":null})");
    EXPECT_EQ(capture_result_json(CaptureResult {}),
        R"({"captures":[],"permission_required":false,"supported":true,"reason":null})");
    EXPECT_EQ(screen_permission_json(screen_permission()), R"({"granted":true,"platform":"linux"})");
    const std::vector<std::uint8_t> bytes { 137, 80, 78, 71, 13, 10, 26, 10, 0, 99, 255 };
    EXPECT_EQ(capture_bytes_json(bytes), "[137,80,78,71,13,10,26,10,0,99,255]");
    EXPECT_EQ(capture_bytes_json({}), "[]");
}

} // namespace
