// The PNG encoder alone, on one thread, on screens saved by the capture benchmark (BM_SavePixels): the
// same program built for Linux and for Windows (run under Wine), so the two builds' encoders meet the same
// pixels. Prints, per picture, the median of 15 encodes after one to warm up, and the PNG's size.
//   png_encode_bench <folder of name-WIDTHxHEIGHT.bgra files>

#include "capture/png_writer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(fs::u8path(argv[1])))
        if (entry.path().extension() == ".bgra")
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
        std::vector<double> times;
        for (int run = 0; run < 16; ++run) {
            auto start = std::chrono::steady_clock::now();
            if (!encoder.encode(pixels.data(), std::size_t(width) * 4, width, height, velkor::PixelOrder::Bgra, png))
                return 1;
            if (run > 0)
                times.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(times.begin(), times.end());
        std::printf("%-28s %8.2f ms %10zu bytes\n", name.c_str(), times[times.size() / 2], png.size());
    }
    return 0;
}
