// One capture run against scrot on the same screen, and the steps that make up the run. Needs the test
// session (tests/support/session.sh) for the Secret Service; it starts its own Xvfb screens at
// 1920 × 1080 and 3840 × 2160 and paints them with a desktop-like picture made by ImageMagick.
//   tests/support/session.sh build/bench/capture_bench

#include "capture/capture.h"
#include "base/json_write.h"
#include "capture/png_writer.h"
#include "platform/display.h"
#include "support/processes.h"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace velkor;
using velkor::testing::PrivateXvfb;
using velkor::testing::run_program;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> read_all(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), {} };
}

struct Workspace {
    fs::path root;
    Workspace()
    {
        char pattern[] = "/tmp/velkor-capture-bench-XXXXXX";
        root = mkdtemp(pattern);
    }
    ~Workspace()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

Workspace& workspace()
{
    static Workspace instance;
    return instance;
}

// A desktop: a gradient wallpaper, a document window full of text and a photo-like picture.
std::vector<std::uint8_t> desktop_picture(int width, int height)
{
    std::mt19937 random(3);
    const char* words[] = { "the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "contract", "hours",
        "tracker", "segment", "upload", "queue", "screenshot", "capture", "monday", "week", "diary", "report",
        "invoice", "client", "project", "milestone" };
    std::string text;
    for (int line = 0; line < 60; ++line) {
        int count = 6 + static_cast<int>(random() % 13);
        for (int w = 0; w < count; ++w)
            text += std::string(words[random() % std::size(words)]) + (w + 1 < count ? " " : "\n");
    }
    int scale = width / 1920;
    auto geometry = [](int w, int h) { return std::to_string(w) + "x" + std::to_string(h); };
    auto offset = [](int x, int y) { return "+" + std::to_string(x) + "+" + std::to_string(y); };
    fs::path out = workspace().root / ("desktop-" + std::to_string(width) + ".bgra");
    bool made = run_program({ "convert", "-size", geometry(width, height), "gradient:#3a6ea5-#0b1d3a", "(", "-seed",
        "42", "-size", geometry(700 * scale, 650 * scale), "plasma:fractal", ")", "-geometry",
        offset(1180 * scale, 300 * scale), "-composite", "(", "-size", geometry(1100 * scale, 980 * scale), "xc:white",
        "-font", "DejaVu-Sans", "-pointsize", std::to_string(14 * scale), "-fill", "#202020", "-annotate",
        offset(12 * scale, 24 * scale), text, ")", "-geometry", offset(40 * scale, 60 * scale), "-composite", "-depth",
        "8", "bgra:" + out.string() });
    auto pixels = made ? read_all(out) : std::vector<std::uint8_t>();
    if (pixels.size() != std::size_t(width) * height * 4) {
        std::fprintf(stderr, "ImageMagick did not make the %dx%d picture\n", width, height);
        std::exit(1);
    }
    return pixels;
}

class Screen {
public:
    Screen(int width, int height)
        : m_width(width)
        , m_height(height)
    {
        if (!m_server.start(width, height)) {
            std::fprintf(stderr, "Xvfb did not start\n");
            std::exit(1);
        }
        use();
        paint(desktop_picture(width, height));
    }
    ~Screen()
    {
        if (m_painter)
            XCloseDisplay(m_painter);
    }

    void use() const { m_server.use(); }
    int width() const { return m_width; }
    int height() const { return m_height; }

private:
    void paint(std::vector<std::uint8_t> bgra)
    {
        m_painter = XOpenDisplay(nullptr);
        int screen = DefaultScreen(m_painter);
        Window root = RootWindow(m_painter, screen);
        Pixmap pixmap = XCreatePixmap(m_painter, root, m_width, m_height, 24);
        XImage* image = XCreateImage(m_painter, DefaultVisual(m_painter, screen), 24, ZPixmap, 0,
            reinterpret_cast<char*>(bgra.data()), m_width, m_height, 32, m_width * 4);
        GC gc = XCreateGC(m_painter, pixmap, 0, nullptr);
        XPutImage(m_painter, pixmap, gc, image, 0, 0, 0, 0, m_width, m_height);
        image->data = nullptr;
        XDestroyImage(image);
        XFreeGC(m_painter, gc);
        XSetWindowBackgroundPixmap(m_painter, root, pixmap);
        XClearWindow(m_painter, root);
        XFreePixmap(m_painter, pixmap);
        XSync(m_painter, False);
    }

    int m_width;
    int m_height;
    PrivateXvfb m_server;
    Display* m_painter { nullptr };
};

Screen& screen(std::int64_t height)
{
    static std::map<std::int64_t, std::unique_ptr<Screen>> screens;
    auto& slot = screens[height];
    if (!slot)
        slot = std::make_unique<Screen>(static_cast<int>(height * 16 / 9), static_cast<int>(height));
    slot->use();
    return *slot;
}

platform::DisplayImage grab(platform::DisplayCapturer::Method method = platform::DisplayCapturer::Method::Fastest)
{
    static std::unique_ptr<platform::DisplayCapturer> capturer;
    capturer = std::move(platform::DisplayCapturer::create().value());
    return std::move(capturer->capture(0, method).value());
}

// The PNG of the current screen, as a capture run makes it.
std::vector<std::uint8_t> screen_png()
{
    auto image = grab();
    swap_red_blue(image.pixels, image.stride, image.width, image.height);
    return std::move(encode_png_rgba(image.pixels, image.stride, image.width, image.height).value());
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Does the capture's PNG decode (by ImageMagick) to exactly the pixels on the screen?
bool decodes_to_screen(const std::vector<std::uint8_t>& png)
{
    fs::path png_file = workspace().root / "check.png";
    fs::path raw_file = workspace().root / "check.rgba";
    std::ofstream(png_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    if (!run_program({ "convert", "png:" + png_file.string(), "-depth", "8", "rgba:" + raw_file.string() }))
        return false;
    auto decoded = read_all(raw_file);
    auto image = grab();
    swap_red_blue(image.pixels, image.stride, image.width, image.height);
    if (decoded.size() != std::size_t(image.width) * image.height * 4)
        return false;
    for (std::uint32_t y = 0; y < image.height; ++y)
        if (std::memcmp(image.row(y), decoded.data() + std::size_t(y) * image.width * 4, image.width * 4) != 0)
            return false;
    return true;
}

// The whole capture_screenshot body and scrot, side by side in each iteration. The reported time is
// the capture's; time_ratio and size_ratio compare it with scrot.
void BM_CaptureVsScrot(benchmark::State& state)
{
    Screen& target = screen(state.range(0));
    AppHandle app(workspace().root / "data");
    fs::path scrot_file = workspace().root / "scrot.png";
    // The first run creates or loads the capture key and checks the image.
    auto first = capture_screenshot(app, false);
    if (!first.ok() || first->captures.empty()) {
        state.SkipWithError(first.ok() ? "no capture" : first.error().display_text().c_str());
        return;
    }
    auto png = read_capture_file(app, first->captures[0].path);
    bool exact = png.ok() && decodes_to_screen(*png);

    double capture_total = 0;
    double scrot_total = 0;
    std::size_t capture_bytes = 0;
    std::size_t scrot_bytes = 0;
    bool scrot_first = false;
    for (auto _ : state) {
        double capture_seconds = 0;
        double scrot_seconds = 0;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == scrot_first) {
                auto start = Clock::now();
                if (!run_program({ "scrot", "--overwrite", scrot_file.string() })) {
                    state.SkipWithError("scrot failed (apt-get install scrot)");
                    return;
                }
                scrot_seconds = seconds_since(start);
            } else {
                auto start = Clock::now();
                auto result = capture_screenshot(app, false);
                capture_seconds = seconds_since(start);
                if (!result.ok()) {
                    state.SkipWithError(result.error().display_text().c_str());
                    return;
                }
                capture_bytes = fs::file_size(result->captures[0].path) - 28;
            }
        }
        scrot_first = !scrot_first;
        state.SetIterationTime(capture_seconds);
        capture_total += capture_seconds;
        scrot_total += scrot_seconds;
        scrot_bytes = fs::file_size(scrot_file);
    }
    auto iterations = static_cast<double>(state.iterations());
    state.counters["capture_ms"] = capture_total / iterations * 1e3;
    state.counters["scrot_ms"] = scrot_total / iterations * 1e3;
    state.counters["time_ratio"] = capture_total / scrot_total;
    state.counters["png_kB"] = static_cast<double>(capture_bytes) / 1e3;
    state.counters["scrot_kB"] = static_cast<double>(scrot_bytes) / 1e3;
    state.counters["size_ratio"] = static_cast<double>(capture_bytes) / static_cast<double>(scrot_bytes);
    state.counters["pixels_exact"] = exact ? 1 : 0;
    state.counters["colour_type"] = png.ok() ? (*png)[25] : -1;
    state.SetLabel(std::to_string(target.width()) + "x" + std::to_string(target.height()));
}
BENCHMARK(BM_CaptureVsScrot)->Arg(1080)->Iterations(12)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureVsScrot)->Arg(2160)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Grab(benchmark::State& state)
{
    screen(state.range(0));
    auto method
        = state.range(1) ? platform::DisplayCapturer::Method::Fastest : platform::DisplayCapturer::Method::Plain;
    auto capturer = std::move(platform::DisplayCapturer::create().value());
    for (auto _ : state) {
        auto image = capturer->capture(0, method);
        benchmark::DoNotOptimize(image.value().pixels);
    }
    state.SetLabel(state.range(1) ? "XShm" : "XGetImage");
}
BENCHMARK(BM_Grab)->ArgsProduct({ { 1080, 2160 }, { 1, 0 } })->Unit(benchmark::kMillisecond);

void BM_PngEncode(benchmark::State& state)
{
    screen(state.range(0));
    auto image = grab();
    swap_red_blue(image.pixels, image.stride, image.width, image.height);
    std::size_t size = 0;
    for (auto _ : state) {
        auto png = encode_png_rgba(image.pixels, image.stride, image.width, image.height);
        size = png.value().size();
        benchmark::DoNotOptimize(png.value().data());
    }
    state.counters["png_kB"] = static_cast<double>(size) / 1e3;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image.width * image.height * 4);
}
BENCHMARK(BM_PngEncode)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond);

void BM_SwapRedBlue(benchmark::State& state)
{
    screen(state.range(0));
    auto image = grab();
    for (auto _ : state) {
        swap_red_blue(image.pixels, image.stride, image.width, image.height);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SwapRedBlue)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond);

void BM_Sha256(benchmark::State& state)
{
    screen(state.range(0));
    auto png = screen_png();
    for (auto _ : state)
        benchmark::DoNotOptimize(capture_detail::sha256_hex(png));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * png.size()));
}
BENCHMARK(BM_Sha256)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond);

void BM_AesGcm(benchmark::State& state)
{
    screen(state.range(0));
    auto png = screen_png();
    CaptureKey key {};
    for (auto _ : state)
        benchmark::DoNotOptimize(encrypt_with_key(key, png).value().ciphertext.data());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * png.size()));
}
BENCHMARK(BM_AesGcm)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond);

void BM_WriteCaptureFile(benchmark::State& state)
{
    screen(state.range(0));
    auto sealed = encrypt_with_key(CaptureKey {}, screen_png()).value();
    fs::path file = workspace().root / "write.bin";
    for (auto _ : state) {
        auto written = capture_detail::write_capture_file(file, sealed);
        benchmark::DoNotOptimize(written.ok());
    }
}
BENCHMARK(BM_WriteCaptureFile)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond);

// read_capture_file's answer: the PNG as a JSON array of numbers. Throughput counts PNG bytes.
void BM_ByteArrayJson(benchmark::State& state)
{
    screen(1080);
    auto png = screen_png();
    for (auto _ : state)
        benchmark::DoNotOptimize(capture_bytes_json(png).data());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * png.size()));
}
BENCHMARK(BM_ByteArrayJson)->Unit(benchmark::kMillisecond);

// For comparison: the same array built with std::to_string per byte.
void BM_ByteArrayToString(benchmark::State& state)
{
    screen(1080);
    auto png = screen_png();
    for (auto _ : state) {
        std::string out = "[";
        for (std::size_t i = 0; i < png.size(); ++i) {
            if (i)
                out += ',';
            out += std::to_string(png[i]);
        }
        out += ']';
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * png.size()));
}
BENCHMARK(BM_ByteArrayToString)->Unit(benchmark::kMillisecond);

} // namespace
