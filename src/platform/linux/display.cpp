#include "platform/display.h"

#include "platform/linux/x_errors.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>

namespace velkor::platform {

using x11::ErrorTrap;

namespace {

bool is_native_bgrx(const XImage* image)
{
    return image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00
        && image->blue_mask == 0xff
        && image->byte_order == (std::endian::native == std::endian::little ? LSBFirst : MSBFirst);
}

// Memory order blue, green, red, padding: only the padding byte needs setting.
void make_opaque(std::uint8_t* pixels, std::size_t stride, std::uint32_t width, std::uint32_t height)
{
    std::size_t row_bytes = std::size_t(4) * width;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = pixels + stride * y;
        std::size_t i = 0;
#if defined(__SSE2__)
        const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
        for (; i + 16 <= row_bytes; i += 16) {
            __m128i* at = reinterpret_cast<__m128i*>(row + i);
            _mm_storeu_si128(at, _mm_or_si128(_mm_loadu_si128(at), alpha));
        }
#endif
        for (; i < row_bytes; i += 4)
            row[i + 3] = 255;
    }
}

std::uint8_t channel(unsigned long pixel, unsigned long mask)
{
    if (mask == 0)
        return 0;
    int shift = std::countr_zero(mask);
    unsigned long bits = mask >> shift;
    unsigned long value = (pixel & mask) >> shift;
    return static_cast<std::uint8_t>(value * 255 / bits);
}

// Any other TrueColor layout (16-bit screens, unusual masks): pixel by pixel into `pixels`, 4 * width
// bytes a row.
void convert_pixels(XImage* image, std::uint8_t* pixels)
{
    const auto width = static_cast<std::uint32_t>(image->width);
    const auto height = static_cast<std::uint32_t>(image->height);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* out = pixels + std::size_t(4) * width * y;
        for (std::uint32_t x = 0; x < width; ++x) {
            unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
            out[4 * x] = channel(pixel, image->blue_mask);
            out[4 * x + 1] = channel(pixel, image->green_mask);
            out[4 * x + 2] = channel(pixel, image->red_mask);
            out[4 * x + 3] = 255;
        }
    }
}

DisplayImage convert_generic(XImage* image)
{
    DisplayImage result;
    result.width = static_cast<std::uint32_t>(image->width);
    result.height = static_cast<std::uint32_t>(image->height);
    result.stride = std::size_t(4) * result.width;
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(result.stride * result.height);
    result.pixels = buffer->data();
    convert_pixels(image, result.pixels);
    result.storage = std::move(buffer);
    return result;
}

// Takes ownership of the image: either its own pixels are used in place, or converted and it is freed.
DisplayImage adopt(XImage* image, std::shared_ptr<void> storage)
{
    if (!is_native_bgrx(image)) {
        DisplayImage converted = convert_generic(image);
        storage.reset();
        return converted;
    }
    DisplayImage result;
    result.width = static_cast<std::uint32_t>(image->width);
    result.height = static_cast<std::uint32_t>(image->height);
    result.stride = static_cast<std::size_t>(image->bytes_per_line);
    result.pixels = reinterpret_cast<std::uint8_t*>(image->data);
    make_opaque(result.pixels, result.stride, result.width, result.height);
    result.storage = std::move(storage);
    return result;
}

// One segment of memory shared with the server, attached on both sides, and the image that maps it.
struct SharedImage {
    Display* display { nullptr };
    XShmSegmentInfo segment {};
    XImage* image { nullptr };
    bool attached { false };
    std::uint32_t band_rows { 0 }; // a segment of bands: the rows of each; 0 for a whole display's
    // A grab into the segment failed. It is not used again, but stays until the next reserve_bands: the
    // caller may still read a band grabbed into it before.
    bool failed { false };

    ~SharedImage()
    {
        if (attached) {
            ErrorTrap trap(display);
            XShmDetach(display, &segment);
            XSync(display, False);
        }
        if (segment.shmaddr && segment.shmaddr != reinterpret_cast<char*>(-1))
            shmdt(segment.shmaddr);
        if (image) {
            image->data = nullptr; // shared memory, not Xlib's to free
            XDestroyImage(image);
        }
    }
};

// A segment for a width × height grab, or nullptr when the server cannot share memory with us.
std::shared_ptr<SharedImage> make_shared_image(
    Display* display, std::uint32_t width, std::uint32_t height, ErrorTrap& trap, Visual* visual, unsigned depth)
{
    auto shared = std::make_shared<SharedImage>();
    shared->display = display;
    shared->image = XShmCreateImage(display, visual, depth, ZPixmap, nullptr, &shared->segment, width, height);
    if (!shared->image)
        return nullptr;
    std::size_t size = static_cast<std::size_t>(shared->image->bytes_per_line) * height;
    shared->segment.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shared->segment.shmid < 0)
        return nullptr;
    shared->segment.shmaddr = static_cast<char*>(shmat(shared->segment.shmid, nullptr, 0));
    if (shared->segment.shmaddr != reinterpret_cast<char*>(-1)) {
#ifdef MADV_POPULATE_WRITE
        // One call maps every page of the fresh segment instead of a fault per page later;
        // kernels before 5.14 refuse it and fault as usual.
        madvise(shared->segment.shmaddr, size, MADV_POPULATE_WRITE);
#endif
        shared->image->data = shared->segment.shmaddr;
        shared->segment.readOnly = False;
        shared->attached = XShmAttach(display, &shared->segment) && !trap.failed_after_sync();
    }
    // Marked for removal now, the segment goes away with its last user even if we crash.
    shmctl(shared->segment.shmid, IPC_RMID, nullptr);
    if (!shared->attached) {
        trap.clear();
        return nullptr;
    }
    return shared;
}

// Each X screen's monitors, clipped to the screen, or the whole screen when it has none. The screen's
// size is asked of the server: Xlib's copy is from the time the connection was made.
std::vector<DisplayInfo> enumerate(Display* display, bool has_monitors)
{
    std::vector<DisplayInfo> displays;
    for (int screen = 0; screen < ScreenCount(display); ++screen) {
        Window root = RootWindow(display, screen);
        Window ignored_root = 0;
        int ignored_x = 0;
        int ignored_y = 0;
        unsigned width = 0;
        unsigned height = 0;
        unsigned border = 0;
        unsigned depth = 0;
        if (!XGetGeometry(display, root, &ignored_root, &ignored_x, &ignored_y, &width, &height, &border, &depth))
            continue;
        auto screen_width = static_cast<std::int32_t>(width);
        auto screen_height = static_cast<std::int32_t>(height);
        std::size_t before = displays.size();
        if (has_monitors) {
            int count = 0;
            XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
            for (int i = 0; monitors && i < count; ++i) {
                // A monitor may reach past the screen's edge; only what the screen holds can be read.
                std::int32_t left = std::max(0, monitors[i].x);
                std::int32_t top = std::max(0, monitors[i].y);
                std::int32_t right = std::min(screen_width, monitors[i].x + monitors[i].width);
                std::int32_t bottom = std::min(screen_height, monitors[i].y + monitors[i].height);
                if (right <= left || bottom <= top)
                    continue;
                DisplayInfo info;
                if (char* name = XGetAtomName(display, monitors[i].name)) {
                    info.name = name;
                    XFree(name);
                }
                info.x = left;
                info.y = top;
                info.width = static_cast<std::uint32_t>(right - left);
                info.height = static_cast<std::uint32_t>(bottom - top);
                info.screen = screen;
                displays.push_back(std::move(info));
            }
            if (monitors)
                XRRFreeMonitors(monitors);
        }
        if (displays.size() == before && screen_width > 0 && screen_height > 0) {
            DisplayInfo info;
            info.name = "screen " + std::to_string(screen);
            info.width = static_cast<std::uint32_t>(screen_width);
            info.height = static_cast<std::uint32_t>(screen_height);
            info.screen = screen;
            displays.push_back(std::move(info));
        }
    }
    return displays;
}

} // namespace

struct DisplayCapturer::Connection {
    Display* display { nullptr };
    bool has_shm { false };
    bool has_monitors { false };
    std::string name; // the display name the connection was opened with
    std::vector<std::shared_ptr<SharedImage>> segments; // by display index; released before the connection
    // Bands read over the connection or converted from another pixel layout, by band.
    std::vector<std::shared_ptr<void>> band_images;
    std::vector<std::vector<std::uint8_t>> band_pixels;

    ~Connection()
    {
        segments.clear();
        band_images.clear();
        if (display)
            x11::close_display(display);
    }

    Result<std::vector<DisplayInfo>> enumerate_displays()
    {
        ErrorTrap trap(display);
        auto displays = enumerate(display, has_monitors);
        if (trap.failed_after_sync())
            return fail("display enumeration failed: " + trap.error_text());
        return displays;
    }
};

DisplayCapturer::DisplayCapturer(std::unique_ptr<Connection> connection, std::vector<DisplayInfo> displays)
    : m_connection(std::move(connection))
    , m_displays(std::move(displays))
{
}

DisplayCapturer::~DisplayCapturer() = default;

Result<std::unique_ptr<DisplayCapturer>> DisplayCapturer::create()
{
    auto connection = std::make_unique<Connection>();
    connection->name = XDisplayName(nullptr);
    connection->display = x11::open_display();
    if (!connection->display)
        return fail("cannot open X display \"" + connection->name + "\"");
    Display* display = connection->display;
    connection->has_shm = XShmQueryExtension(display);

    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    connection->has_monitors = XRRQueryExtension(display, &event_base, &error_base)
        && XRRQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));

    auto displays = connection->enumerate_displays();
    if (!displays)
        return fail(std::move(displays).error());
    return std::unique_ptr<DisplayCapturer>(new DisplayCapturer(std::move(connection), std::move(*displays)));
}

Result<bool> DisplayCapturer::refresh()
{
    auto displays = m_connection->enumerate_displays();
    if (!displays)
        return fail(std::move(displays).error());
    if (*displays == m_displays)
        return false;
    m_connection->segments.clear();
    m_displays = std::move(*displays);
    return true;
}

bool DisplayCapturer::stale() const
{
    return x11::connection_lost(m_connection->display) || m_connection->name != XDisplayName(nullptr);
}

std::size_t DisplayCapturer::kept_segments() const
{
    return static_cast<std::size_t>(
        std::count_if(m_connection->segments.begin(), m_connection->segments.end(), [](const auto& s) { return !!s; }));
}

Result<DisplayImage> DisplayCapturer::capture(std::size_t index)
{
    return capture(index, Method::Fastest);
}

Result<DisplayImage> DisplayCapturer::capture(std::size_t index, Method method)
{
    if (index >= m_displays.size())
        return fail(std::string("no such display"));
    const DisplayInfo& info = m_displays[index];
    Display* display = m_connection->display;
    Window root = RootWindow(display, info.screen);
    Visual* visual = DefaultVisual(display, info.screen);
    auto depth = static_cast<unsigned>(DefaultDepth(display, info.screen));
    ErrorTrap trap(display);

    if (method == Method::Fastest && m_connection->has_shm) {
        auto& segments = m_connection->segments;
        if (segments.size() != m_displays.size())
            segments.resize(m_displays.size());
        // One segment per display, made at its first grab and used again by the next ones.
        auto& kept = segments[index];
        if (kept
            && (kept->band_rows != 0 || kept->image->width != static_cast<int>(info.width)
                || kept->image->height != static_cast<int>(info.height)))
            kept.reset();
        if (!kept)
            kept = make_shared_image(display, info.width, info.height, trap, visual, depth);
        // XShmGetImage waits for its reply, and any error of a request before it comes first: no sync needed.
        if (kept && XShmGetImage(display, root, kept->image, info.x, info.y, AllPlanes) && !trap.failed())
            return adopt(kept->image, kept);
        // A server on another machine cannot share memory with us: read the pixels over the connection.
        kept.reset();
        trap.clear();
    }

    // A round trip too, as XShmGetImage.
    XImage* image = XGetImage(display, root, info.x, info.y, info.width, info.height, AllPlanes, ZPixmap);
    if (!image || trap.failed()) {
        if (image)
            XDestroyImage(image);
        return fail("XGetImage failed: " + (trap.failed() ? trap.error_text() : std::string("no image")));
    }
    std::shared_ptr<void> storage(image, [](void* owned) { XDestroyImage(static_cast<XImage*>(owned)); });
    return adopt(image, std::move(storage));
}

Result<void> DisplayCapturer::reserve_bands(std::size_t index, std::uint32_t rows, std::size_t bands)
{
    if (index >= m_displays.size())
        return fail(std::string("no such display"));
    const DisplayInfo& info = m_displays[index];
    auto& connection = *m_connection;
    connection.band_images.assign(bands, nullptr);
    connection.band_pixels.resize(bands);
    if (!connection.has_shm)
        return {};
    auto& segments = connection.segments;
    if (segments.size() != m_displays.size())
        segments.resize(m_displays.size());
    auto& kept = segments[index];
    const auto height = static_cast<std::uint32_t>(rows * bands);
    if (kept
        && (kept->failed || kept->band_rows != rows || kept->image->width != static_cast<int>(info.width)
            || kept->image->height != static_cast<int>(height)))
        kept.reset();
    if (!kept) {
        ErrorTrap trap(connection.display);
        kept = make_shared_image(connection.display, info.width, height, trap,
            DefaultVisual(connection.display, info.screen),
            static_cast<unsigned>(DefaultDepth(connection.display, info.screen)));
        if (kept)
            kept->band_rows = rows;
    }
    return {};
}

Result<DisplayCapturer::Band> DisplayCapturer::capture_band(
    std::size_t index, std::size_t band, std::uint32_t first, std::uint32_t count)
{
    auto& connection = *m_connection;
    if (index >= m_displays.size() || band >= connection.band_images.size())
        return fail(std::string("no such display"));
    const DisplayInfo& info = m_displays[index];
    Display* display = connection.display;
    Window root = RootWindow(display, info.screen);
    ErrorTrap trap(display);
    // Pixels of another layout, converted into the band's own buffer.
    auto converted = [&](XImage* image) -> Band {
        auto& pixels = connection.band_pixels[band];
        pixels.resize(std::size_t(4) * info.width * count);
        convert_pixels(image, pixels.data());
        return { pixels.data(), std::size_t(4) * info.width };
    };

    auto* kept = index < connection.segments.size() ? &connection.segments[index] : nullptr;
    if (kept && *kept && !(*kept)->failed && (*kept)->band_rows >= count) {
        SharedImage& shared = **kept;
        XImage* image = shared.image;
        const int full_height = image->height;
        // The request names the image's offset in the segment and its height: pointed at the band for it.
        image->data = shared.segment.shmaddr + std::size_t(image->bytes_per_line) * shared.band_rows * band;
        image->height = static_cast<int>(count);
        const bool grabbed
            = XShmGetImage(display, root, image, info.x, info.y + static_cast<int>(first), AllPlanes) && !trap.failed();
        Band result { reinterpret_cast<const std::uint8_t*>(image->data),
            static_cast<std::size_t>(image->bytes_per_line) };
        if (grabbed && !is_native_bgrx(image))
            result = converted(image);
        image->data = shared.segment.shmaddr;
        image->height = full_height;
        if (grabbed)
            return result;
        // A server that cannot share memory with us, or a screen that changed under the grab: this band and
        // the next are read over the connection. The segment is not let go here, as the caller may still be
        // reading the band grabbed into it before.
        shared.failed = true;
        trap.clear();
    }

    XImage* image
        = XGetImage(display, root, info.x, info.y + static_cast<int>(first), info.width, count, AllPlanes, ZPixmap);
    if (!image || trap.failed()) {
        if (image)
            XDestroyImage(image);
        return fail("XGetImage failed: " + (trap.failed() ? trap.error_text() : std::string("no image")));
    }
    std::shared_ptr<void> storage(image, [](void* owned) { XDestroyImage(static_cast<XImage*>(owned)); });
    connection.band_images[band] = storage;
    if (!is_native_bgrx(image))
        return converted(image);
    return Band { reinterpret_cast<const std::uint8_t*>(image->data), static_cast<std::size_t>(image->bytes_per_line) };
}

} // namespace velkor::platform
