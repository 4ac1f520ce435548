// The capture as users get it, against scrot on the same screen, and the steps that make it up. Needs the
// test session (tests/support/session.sh) for the Secret Service; it starts its own Xvfb screens at
// 1920 × 1080 and 3840 × 2160 and shows on them, full screen: a desktop drawn by ImageMagick, a photograph
// and a painting from Debian's mate-backgrounds, a real terminal (xterm) full of real text, a real HTML
// page of bzip2-doc in a web view (bench/page_view) and a nearly flat screen.
//   tests/support/session.sh build/bench/capture_bench

#include "capture/capture.h"
#include "base/json_write.h"
#include "capture/png_writer.h"
#include "platform/display.h"
#include "support/processes.h"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#ifndef VELKOR_PAGE_VIEW
#define VELKOR_PAGE_VIEW "page_view"
#endif

namespace {

namespace fs = std::filesystem;
using namespace velkor;
using velkor::testing::BackgroundProgram;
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

std::string geometry(int width, int height)
{
    return std::to_string(width) + "x" + std::to_string(height);
}

std::string offset(int x, int y)
{
    return "+" + std::to_string(x) + "+" + std::to_string(y);
}

// Lines of words, as a document or a diary shows them.
std::string text_lines(int lines, unsigned seed)
{
    std::mt19937 random(seed);
    const char* words[] = { "the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "contract", "hours",
        "tracker", "segment", "upload", "queue", "screenshot", "capture", "monday", "week", "diary", "report",
        "invoice", "client", "project", "milestone" };
    std::string text;
    for (int line = 0; line < lines; ++line) {
        int count = 6 + static_cast<int>(random() % 13);
        for (int w = 0; w < count; ++w)
            text += std::string(words[random() % std::size(words)]) + (w + 1 < count ? " " : "\n");
    }
    return text;
}

// The screens the capture is measured on: drawn by ImageMagick at the screen's size as the root window's
// background, or a real program's window that fills the screen.
enum class Picture { Desktop, Photograph, Painting, Text, Documentation, NearlyFlat };
constexpr Picture kPictures[] = { Picture::Desktop, Picture::Photograph, Picture::Painting, Picture::Text,
    Picture::Documentation, Picture::NearlyFlat };

// bzip2's manual as the bzip2-doc package ships it.
constexpr const char* kDocumentationPage = "/usr/share/doc/bzip2/manual.html";

// The wallpapers come from Debian's mate-backgrounds package.
constexpr const char* kPhotograph = "/usr/share/backgrounds/mate/nature/RainDrops.jpg";
constexpr const char* kPainting = "/usr/share/backgrounds/mate/abstract/Elephants_3840x2160.jpg";

const char* picture_name(Picture picture)
{
    switch (picture) {
    case Picture::Desktop:
        return "desktop";
    case Picture::Photograph:
        return "photograph";
    case Picture::Painting:
        return "painting";
    case Picture::Text:
        return "text";
    case Picture::Documentation:
        return "documentation";
    case Picture::NearlyFlat:
        return "nearly-flat";
    }
    return "";
}

// The ImageMagick arguments that draw `picture` at width × height (before the output).
std::vector<std::string> picture_commands(Picture picture, int width, int height)
{
    int scale = width / 1920;
    auto fill_screen = [&](const char* file) {
        return std::vector<std::string> { "convert", file, "-resize", geometry(width, height) + "^", "-gravity",
            "center", "-extent", geometry(width, height) };
    };
    switch (picture) {
    case Picture::Desktop:
        // A gradient wallpaper, a document window full of text and a photo-like picture.
        return { "convert", "-size", geometry(width, height), "gradient:#3a6ea5-#0b1d3a", "(", "-seed", "42", "-size",
            geometry(700 * scale, 650 * scale), "plasma:fractal", ")", "-geometry", offset(1180 * scale, 300 * scale),
            "-composite", "(", "-size", geometry(1100 * scale, 980 * scale), "xc:white", "-font", "DejaVu-Sans",
            "-pointsize", std::to_string(14 * scale), "-fill", "#202020", "-annotate", offset(12 * scale, 24 * scale),
            text_lines(60, 3), ")", "-geometry", offset(40 * scale, 60 * scale), "-composite" };
    case Picture::Photograph:
        return fill_screen(kPhotograph);
    case Picture::Painting:
        return fill_screen(kPainting);
    case Picture::NearlyFlat:
        // One colour, a panel and a small window.
        return { "convert", "-size", geometry(width, height), "xc:#2f3b4a", "-fill", "#1c232c", "-draw",
            "rectangle 0," + std::to_string(height - 40 * scale) + " " + std::to_string(width) + ","
                + std::to_string(height),
            "-fill", "#e8e8e8", "-draw",
            "rectangle " + std::to_string(800 * scale) + "," + std::to_string(400 * scale) + " "
                + std::to_string(1120 * scale) + "," + std::to_string(560 * scale),
            "-font", "DejaVu-Sans", "-pointsize", std::to_string(13 * scale), "-fill", "#202020", "-annotate",
            offset(816 * scale, 430 * scale), "Saved." };
    case Picture::Text:
    case Picture::Documentation:
        break;
    }
    return {};
}

std::vector<std::uint8_t> picture_pixels(Picture picture, int width, int height)
{
    fs::path out = workspace().root / (std::string(picture_name(picture)) + "-" + std::to_string(width) + ".bgra");
    auto command = picture_commands(picture, width, height);
    command.insert(command.end(), { "-depth", "8", "bgra:" + out.string() });
    bool made = run_program(command);
    auto pixels = made ? read_all(out) : std::vector<std::uint8_t>();
    if (pixels.size() != std::size_t(width) * height * 4) {
        std::fprintf(stderr, "ImageMagick did not make the %dx%d %s picture (apt-get install mate-backgrounds)\n",
            width, height, picture_name(picture));
        std::exit(1);
    }
    return pixels;
}

platform::DisplayImage grab(platform::DisplayCapturer::Method method = platform::DisplayCapturer::Method::Fastest)
{
    static std::unique_ptr<platform::DisplayCapturer> capturer;
    capturer = std::move(platform::DisplayCapturer::create().value());
    return std::move(capturer->capture(0, method).value());
}

std::string screen_digest()
{
    auto image = grab();
    return capture_detail::sha256_hex(std::span<const std::uint8_t>(image.pixels, image.stride * image.height));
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
        m_painter = XOpenDisplay(nullptr);
        show(Picture::Desktop);
    }
    ~Screen()
    {
        m_program.reset();
        if (m_painter)
            XCloseDisplay(m_painter);
    }

    void use() const { m_server.use(); }
    int width() const { return m_width; }
    int height() const { return m_height; }
    pid_t server() const { return m_server.pid(); }

    // Shows the picture full screen: as the root window's background, or a program's window over it,
    // once the program has drawn it.
    void show(Picture picture)
    {
        if (picture == m_shown)
            return;
        m_program.reset();
        use();
        if (picture == Picture::Text || picture == Picture::Documentation) {
            set_background(std::vector<std::uint8_t>(std::size_t(m_width) * m_height * 4, 0));
            const std::string before = screen_digest();
            if (picture == Picture::Text) {
                // A listing as wide as the terminal, in the terminal's own font, at the screen's scale.
                int scale = m_width / 1920;
                m_program = std::make_unique<BackgroundProgram>(std::vector<std::string> { "xterm", "-geometry",
                    "300x90+0+0", "-fa", "DejaVu Sans Mono", "-fs", std::to_string(10 * scale), "+sb", "-bw", "0", "-e",
                    "sh", "-c", "COLUMNS=300 dpkg -l; exec sleep 100000" });
            } else {
                m_program = std::make_unique<BackgroundProgram>(
                    std::vector<std::string> { VELKOR_PAGE_VIEW, kDocumentationPage });
            }
            if (!m_program->started() || !await_drawn(before)) {
                std::fprintf(
                    stderr, "the %s screen was not drawn (apt-get install xterm bzip2-doc)\n", picture_name(picture));
                std::exit(1);
            }
        } else {
            set_background(picture_pixels(picture, m_width, m_height));
        }
        m_shown = picture;
    }

private:
    void set_background(std::vector<std::uint8_t> bgra)
    {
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

    // The screen changed from `before` and then stayed the same for a second: the program has drawn.
    static bool await_drawn(const std::string& before)
    {
        auto deadline = Clock::now() + std::chrono::seconds(60);
        std::string last = before;
        auto steady_since = Clock::now();
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            std::string now = screen_digest();
            if (now != last) {
                last = now;
                steady_since = Clock::now();
            } else if (now != before && Clock::now() - steady_since >= std::chrono::seconds(1)) {
                return true;
            }
        }
        return false;
    }

    int m_width;
    int m_height;
    PrivateXvfb m_server;
    Display* m_painter { nullptr };
    std::unique_ptr<BackgroundProgram> m_program;
    std::optional<Picture> m_shown;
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

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// CPU seconds of this process (every thread, ended ones too) or of its waited-for children.
double rusage_seconds(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    auto seconds = [](const timeval& time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds of a running process, to the nanosecond: the sum over its threads.
double process_cpu_seconds(pid_t pid)
{
    double total = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream stat(task.path() / "schedstat");
        double nanoseconds = 0;
        if (stat >> nanoseconds)
            total += nanoseconds / 1e9;
    }
    return total;
}

// Proportional set size, in KiB.
double pss_kib(pid_t pid)
{
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line))
        if (line.rfind("Pss:", 0) == 0)
            return std::stod(line.substr(4));
    return 0;
}

// Minor page faults of this process or of its waited-for children.
double rusage_faults(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_minflt);
}

// Minor page faults of a running process (the tenth field of its stat).
double process_faults(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name may hold spaces: the fields are counted after its closing parenthesis.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 10 && fields >> field; ++i) { }
    return std::stod(field);
}

struct Sample {
    double seconds { 0 };
    double cpu { 0 }; // the program's or scrot's, and the X server's
    double faults { 0 }; // the program's or scrot's minor page faults
    double server_faults { 0 };
};

// Wall time and CPU of `work`, counting the X server's CPU and that of `who` (this process or children).
template<typename Work>
Sample measure(pid_t server, int who, Work&& work)
{
    double cpu_before = rusage_seconds(who) + process_cpu_seconds(server);
    double faults_before = rusage_faults(who);
    double server_faults_before = process_faults(server);
    auto start = Clock::now();
    work();
    Sample sample;
    sample.seconds = seconds_since(start);
    sample.cpu = rusage_seconds(who) + process_cpu_seconds(server) - cpu_before;
    sample.faults = rusage_faults(who) - faults_before;
    sample.server_faults = process_faults(server) - server_faults_before;
    return sample;
}

// Removes the captures made so far.
void forget_files(const AppHandle& app)
{
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(app.app_data_dir().value() / "captures", ignored))
        fs::remove(entry.path(), ignored);
}

// The whole capture_screenshot body for the first display against scrot, on the picture of range(1); one
// after the other in each iteration, which goes first alternating. range(2): 0 cold, the capture session
// let go before each capture as after the idle time (on the session's own clock), as every capture on the
// default schedule is; 1 warm, the session kept from the capture before. Other programs share the machine,
// so each iteration gives one paired ratio and the medians are reported: time_ratio is the median of
// capture / scrot, cpu_ratio the same of their CPU, each with the X server's. held_KiB: what the program
// and the X server hold for capture between captures (PSS with the session kept, less PSS after it let go).
// faults and server_faults: the minor page faults of a capture, the program's and the X server's (a page
// touched for the first time costs 10-50 µs on a virtual machine).
void BM_Capture(benchmark::State& state)
{
    Screen& target = screen(state.range(0));
    auto picture = kPictures[state.range(1)];
    const bool cold = state.range(2) == 0;
    target.show(picture);
    AppHandle app(workspace().root / "data");
    fs::path scrot_file = workspace().root / "scrot.png";
    auto now = Clock::now();
    CaptureSessionOptions options;
    options.clock = [&now] { return now; };
    CaptureSession session(options);
    auto let_go = [&] {
        now += options.idle_limit;
        session.release_if_idle();
    };
    // The first run creates or loads the capture key and checks the image.
    auto first = capture_screenshot(app, false, session);
    if (!first.ok() || first->captures.empty()) {
        state.SkipWithError(first.ok() ? "no capture" : first.error().display_text().c_str());
        return;
    }
    auto png = read_capture_file(app, first->captures[0].path);
    bool exact = png.ok() && decodes_to_screen(*png);
    // What the check freed is not the capture's to hold.
    malloc_trim(0);

    std::vector<double> capture_times, scrot_times, time_ratios, capture_cpus, scrot_cpus, cpu_ratios;
    std::vector<double> capture_faults, server_faults;
    std::size_t capture_bytes = 0;
    std::size_t scrot_bytes = 0;
    bool scrot_first = false;
    for (auto _ : state) {
        if (cold)
            let_go();
        // Each writes a new file, as in use: a file of the same name replaced costs its old pages.
        forget_files(app);
        fs::remove(scrot_file);
        Sample capture;
        Sample scrot;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == scrot_first) {
                bool ran = false;
                scrot = measure(target.server(), RUSAGE_CHILDREN, [&] {
                    ran = run_program({ "scrot", "--overwrite", scrot_file.string() });
                });
                if (!ran) {
                    state.SkipWithError("scrot failed (apt-get install scrot)");
                    return;
                }
            } else {
                std::optional<Result<CaptureResult, CaptureError>> result;
                capture = measure(
                    target.server(), RUSAGE_SELF, [&] { result.emplace(capture_screenshot(app, false, session)); });
                if (!result->ok()) {
                    state.SkipWithError((*result).error().display_text().c_str());
                    return;
                }
                capture_bytes = fs::file_size((*result)->captures[0].path) - 28;
            }
        }
        scrot_first = !scrot_first;
        state.SetIterationTime(capture.seconds);
        capture_times.push_back(capture.seconds);
        scrot_times.push_back(scrot.seconds);
        time_ratios.push_back(capture.seconds / scrot.seconds);
        capture_cpus.push_back(capture.cpu);
        scrot_cpus.push_back(scrot.cpu);
        cpu_ratios.push_back(capture.cpu / scrot.cpu);
        capture_faults.push_back(capture.faults);
        server_faults.push_back(capture.server_faults);
        scrot_bytes = fs::file_size(scrot_file);
    }
    const double kept_self = pss_kib(getpid());
    const double kept_server = pss_kib(target.server());
    let_go();
    const double held_self = kept_self - pss_kib(getpid());
    const double held_server = kept_server - pss_kib(target.server());
    const double held = held_self + held_server;
    state.counters["held_self_KiB"] = held_self;

    state.counters["capture_ms"] = median(capture_times) * 1e3;
    state.counters["scrot_ms"] = median(scrot_times) * 1e3;
    state.counters["time_ratio"] = median(time_ratios);
    state.counters["cpu_ms"] = median(capture_cpus) * 1e3;
    state.counters["scrot_cpu_ms"] = median(scrot_cpus) * 1e3;
    state.counters["cpu_ratio"] = median(cpu_ratios);
    state.counters["faults"] = median(capture_faults);
    state.counters["server_faults"] = median(server_faults);
    state.counters["held_KiB"] = held;
    state.counters["png_kB"] = static_cast<double>(capture_bytes) / 1e3;
    state.counters["size_ratio"] = static_cast<double>(capture_bytes) / static_cast<double>(scrot_bytes);
    state.counters["pixels_exact"] = exact ? 1 : 0;
    state.counters["colour_type"] = png.ok() ? (*png)[25] : -1;
    state.SetLabel(std::string(cold ? "cold " : "warm ") + picture_name(picture) + " " + std::to_string(target.width())
        + "x" + std::to_string(target.height()));
}
BENCHMARK(BM_Capture)
    ->ArgsProduct({ { 1080 }, { 0, 1, 2, 3, 4, 5 }, { 0, 1 } })
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Capture)
    ->ArgsProduct({ { 2160 }, { 0, 1, 2, 3, 4, 5 }, { 0, 1 } })
    ->Iterations(9)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The capture alone, no scrot, for a profiler to look at: range(2) 0 cold, 1 warm, as in BM_Capture.
//   perf record build/bench/capture_bench --benchmark_filter=CaptureAlone/1080/2/0
void BM_CaptureAlone(benchmark::State& state)
{
    Screen& target = screen(state.range(0));
    target.show(kPictures[state.range(1)]);
    AppHandle app(workspace().root / "data");
    auto now = Clock::now();
    CaptureSessionOptions options;
    options.clock = [&now] { return now; };
    CaptureSession session(options);
    const bool cold = state.range(2) == 0;
    (void)capture_screenshot(app, false, session);
    std::vector<double> cpus, faults, server_faults;
    for (auto _ : state) {
        if (cold) {
            now += options.idle_limit;
            session.release_if_idle();
        }
        forget_files(app);
        auto sample = measure(target.server(), RUSAGE_SELF, [&] {
            auto result = capture_screenshot(app, false, session);
            if (!result.ok())
                state.SkipWithError(result.error().display_text().c_str());
        });
        state.SetIterationTime(sample.seconds);
        cpus.push_back(sample.cpu);
        faults.push_back(sample.faults);
        server_faults.push_back(sample.server_faults);
    }
    state.counters["cpu_ms"] = median(cpus) * 1e3;
    state.counters["faults"] = median(faults);
    state.counters["server_faults"] = median(server_faults);
    state.SetLabel(std::string(cold ? "cold " : "warm ") + picture_name(kPictures[state.range(1)]));
}
BENCHMARK(BM_CaptureAlone)
    ->ArgsProduct({ { 1080, 2160 }, { 0, 1, 2, 3, 4, 5 }, { 0, 1 } })
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Saves every screen as grabbed (blue, green, red, 255) for bench/png_encode_bench, which runs the
// Linux and the Windows builds' encoders on the same pixels:
//   build/bench/png_encode_bench build/bench/pixels
//   tests/support/wine-session.sh /usr/lib/wine/wine64 build-windows/bench/png_encode_bench.exe build/bench/pixels
void BM_SavePixels(benchmark::State& state)
{
    Screen& target = screen(state.range(0));
    fs::create_directories(VELKOR_PIXELS_DIR);
    for (auto _ : state) {
        for (auto picture : kPictures) {
            target.show(picture);
            auto image = grab();
            std::ofstream out(fs::path(VELKOR_PIXELS_DIR)
                    / (std::string(picture_name(picture)) + "-" + std::to_string(image.width) + "x"
                        + std::to_string(image.height) + ".bgra"),
                std::ios::binary);
            for (std::uint32_t y = 0; y < image.height; ++y)
                out.write(reinterpret_cast<const char*>(image.row(y)), std::streamsize(image.width) * 4);
        }
    }
}
BENCHMARK(BM_SavePixels)->Arg(1080)->Arg(2160)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Grab(benchmark::State& state)
{
    screen(state.range(0)).show(Picture::Desktop);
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

// The encoder alone on the grabbed pixels, kept from one image to the next: range(1) threads, range(2)
// 1 for ISA-L, 0 for zlib.
void BM_PngEncode(benchmark::State& state)
{
    screen(state.range(0)).show(Picture::Desktop);
    auto image = grab();
    PngOptions options;
    options.threads = static_cast<unsigned>(state.range(1));
    options.compressor = state.range(2) ? PngCompressor::Fastest : PngCompressor::Zlib;
    PngEncoder encoder(options);
    std::vector<std::uint8_t> png;
    for (auto _ : state) {
        auto encoded = encoder.encode(image.pixels, image.stride, image.width, image.height, PixelOrder::Bgra, png);
        benchmark::DoNotOptimize(encoded.ok());
    }
    state.counters["png_kB"] = static_cast<double>(png.size()) / 1e3;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image.width * image.height * 4);
    state.SetLabel(std::string(state.range(2) ? "ISA-L" : "zlib"));
}
BENCHMARK(BM_PngEncode)
    ->ArgsProduct({ { 1080, 2160 }, { 1, 4 }, { 0, 1 } })
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SwapRedBlue(benchmark::State& state)
{
    screen(state.range(0)).show(Picture::Desktop);
    auto image = grab();
    for (auto _ : state) {
        swap_red_blue(image.pixels, image.stride, image.width, image.height);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SwapRedBlue)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond);

void BM_Sha256(benchmark::State& state)
{
    screen(state.range(0)).show(Picture::Desktop);
    auto png = screen_png();
    for (auto _ : state)
        benchmark::DoNotOptimize(capture_detail::sha256_hex(png));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * png.size()));
}
BENCHMARK(BM_Sha256)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond);

void BM_AesGcm(benchmark::State& state)
{
    screen(state.range(0)).show(Picture::Desktop);
    auto png = screen_png();
    CaptureKey key {};
    for (auto _ : state)
        benchmark::DoNotOptimize(encrypt_with_key(key, png).value().ciphertext.data());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * png.size()));
}
BENCHMARK(BM_AesGcm)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond);

// read_capture_file's answer: the PNG as a JSON array of numbers. Throughput counts PNG bytes.
void BM_ByteArrayJson(benchmark::State& state)
{
    screen(1080).show(Picture::Desktop);
    auto png = screen_png();
    for (auto _ : state)
        benchmark::DoNotOptimize(capture_bytes_json(png).data());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * png.size()));
}
BENCHMARK(BM_ByteArrayJson)->Unit(benchmark::kMillisecond);

// For comparison: the same array built with std::to_string per byte.
void BM_ByteArrayToString(benchmark::State& state)
{
    screen(1080).show(Picture::Desktop);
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
