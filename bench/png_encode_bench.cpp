// The PNG encoder alone, on one thread, on screens saved by the capture benchmark (BM_SavePixels): the
// same program built for Linux and for Windows (run under Wine), so the two builds' encoders meet the same
// pixels. Prints, per picture, the median wall time of 15 encodes after one to warm up, the process's CPU
// time per encode over at least one more second of encodes (what a loaded machine disturbs least), and
// the PNG's size.
//   png_encode_bench <folder of name-WIDTHxHEIGHT.bgra files> [part of a picture's name]

#include "base/utf8.h"
#include "capture/png_writer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#else
#include <ctime>
#endif

namespace {

// User and system time of every thread of this process so far. Under Wine it comes from times(), in
// 10 ms steps, hence the second of encodes it is read over.
double process_cpu_ms()
{
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    auto ticks = [](FILETIME t) { return (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return double(ticks(kernel) + ticks(user)) / 1e4;
#else
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
#endif
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    namespace fs = std::filesystem;
    const std::string only = argc > 2 ? argv[2] : "";
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(velkor::path_from_utf8(argv[1])))
        if (entry.path().extension() == ".bgra" && entry.path().stem().string().find(only) != std::string::npos)
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    velkor::PngOptions options;
    options.threads = 1;
    velkor::PngEncoder encoder(options);
    for (const auto& file : files) {
        const std::string name = file.stem().string();
        unsigned width = 0;
        unsigned height = 0;
        if (std::sscanf(name.substr(name.rfind('-') + 1).c_str(), "%ux%u", &width, &height) != 2)
            continue;
        std::ifstream in(file, std::ios::binary);
        std::vector<std::uint8_t> pixels { std::istreambuf_iterator<char>(in), {} };
        if (pixels.size() != std::size_t(width) * height * 4)
            continue;
        std::vector<std::uint8_t> png;
        auto encode = [&] {
            return bool(
                encoder.encode(pixels.data(), std::size_t(width) * 4, width, height, velkor::PixelOrder::Bgra, png));
        };
        std::vector<double> times;
        for (int run = 0; run < 16; ++run) {
            auto start = std::chrono::steady_clock::now();
            if (!encode())
                return 1;
            if (run > 0)
                times.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(times.begin(), times.end());
        const double cpu_start = process_cpu_ms();
        int encodes = 0;
        for (double spent = 0; spent < 1000 || encodes < 15; spent = process_cpu_ms() - cpu_start, ++encodes)
            if (!encode())
                return 1;
        const double cpu = (process_cpu_ms() - cpu_start) / encodes;
        std::printf(
            "%-28s %8.2f ms %8.2f ms CPU %10zu bytes\n", name.c_str(), times[times.size() / 2], cpu, png.size());
    }
    return 0;
}
