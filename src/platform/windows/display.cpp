#include "platform/display.h"

#include "platform/windows/text.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace velkor::platform {

namespace {

std::string windows_error(const char* what, DWORD code)
{
    return std::string(what) + " failed: " + windows::system_message(code) + " (os error " + std::to_string(code) + ")";
}

// Monitors report their full pixel size only to a DPI-aware thread; a DPI-unaware process would get
// scaled-down coordinates and a blurred copy. Windows before 10 (1607) lacks the call and keeps its default.
class PerMonitorDpiScope final {
public:
    PerMonitorDpiScope()
    {
        using SetContext = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
        HMODULE user32 = GetModuleHandleW(L"user32.dll");
        auto address = user32 ? GetProcAddress(user32, "SetThreadDpiAwarenessContext") : nullptr;
        if (!address)
            return;
        m_set = reinterpret_cast<SetContext>(reinterpret_cast<void*>(address));
        m_previous = m_set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    }
    ~PerMonitorDpiScope()
    {
        if (m_set && m_previous)
            m_set(m_previous);
    }
    PerMonitorDpiScope(const PerMonitorDpiScope&) = delete;
    PerMonitorDpiScope& operator=(const PerMonitorDpiScope&) = delete;

private:
    DPI_AWARENESS_CONTEXT(WINAPI* m_set)(DPI_AWARENESS_CONTEXT) = nullptr;
    DPI_AWARENESS_CONTEXT m_previous = nullptr;
};

BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM data)
{
    auto* displays = reinterpret_cast<std::vector<DisplayInfo>*>(data);
    MONITORINFOEXW info {};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(monitor, &info))
        return TRUE;
    const RECT& area = info.rcMonitor;
    if (area.right <= area.left || area.bottom <= area.top)
        return TRUE;
    DisplayInfo display;
    display.name = windows::narrow(info.szDevice);
    display.x = area.left;
    display.y = area.top;
    display.width = static_cast<std::uint32_t>(area.right - area.left);
    display.height = static_cast<std::uint32_t>(area.bottom - area.top);
    displays->push_back(std::move(display));
    return TRUE;
}

// The bitmap and the device context that hold one grab; the pixels are the bitmap's own memory.
struct Grab {
    HDC screen { nullptr };
    HDC memory { nullptr };
    HBITMAP bitmap { nullptr };
    HGDIOBJ previous { nullptr };
    ~Grab()
    {
        if (memory && previous)
            SelectObject(memory, previous);
        if (bitmap)
            DeleteObject(bitmap);
        if (memory)
            DeleteDC(memory);
        if (screen)
            ReleaseDC(nullptr, screen);
    }
};

} // namespace

// The bitmap that one display's bands are copied into, kept for the next grabs.
struct BandBitmap {
    Grab grab;
    std::uint8_t* bits { nullptr };
    std::uint32_t width { 0 };
    std::uint32_t rows { 0 };
    std::size_t count { 0 };
};

struct DisplayCapturer::Connection {
    std::vector<std::unique_ptr<BandBitmap>> bands; // by display index
};

DisplayCapturer::DisplayCapturer(std::unique_ptr<Connection> connection, std::vector<DisplayInfo> displays)
    : m_connection(std::move(connection))
    , m_displays(std::move(displays))
{
}

DisplayCapturer::~DisplayCapturer() = default;

namespace {

Result<std::vector<DisplayInfo>> enumerate()
{
    PerMonitorDpiScope dpi;
    std::vector<DisplayInfo> displays;
    if (!EnumDisplayMonitors(nullptr, nullptr, &collect_monitor, reinterpret_cast<LPARAM>(&displays)))
        return fail(windows_error("EnumDisplayMonitors", GetLastError()));
    return displays;
}

} // namespace

Result<std::unique_ptr<DisplayCapturer>> DisplayCapturer::create()
{
    auto displays = enumerate();
    if (!displays)
        return fail(std::move(displays).error());
    return std::unique_ptr<DisplayCapturer>(new DisplayCapturer(std::make_unique<Connection>(), std::move(*displays)));
}

Result<bool> DisplayCapturer::refresh()
{
    auto displays = enumerate();
    if (!displays)
        return fail(std::move(displays).error());
    if (*displays == m_displays)
        return false;
    m_connection->bands.clear();
    m_displays = std::move(*displays);
    return true;
}

// GDI needs no connection of its own, and each grab makes its own bitmap.
bool DisplayCapturer::stale() const
{
    return false;
}

std::size_t DisplayCapturer::kept_segments() const
{
    return 0;
}

Result<DisplayImage> DisplayCapturer::capture(std::size_t index)
{
    return capture(index, Method::Fastest);
}

Result<DisplayImage> DisplayCapturer::capture(std::size_t index, Method)
{
    if (index >= m_displays.size())
        return fail(std::string("no such display"));
    const DisplayInfo& info = m_displays[index];
    PerMonitorDpiScope dpi;

    auto grab = std::make_shared<Grab>();
    grab->screen = GetDC(nullptr);
    if (!grab->screen)
        return fail(windows_error("GetDC", GetLastError()));
    grab->memory = CreateCompatibleDC(grab->screen);
    if (!grab->memory)
        return fail(windows_error("CreateCompatibleDC", GetLastError()));

    BITMAPINFO format {};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = static_cast<LONG>(info.width);
    format.bmiHeader.biHeight = -static_cast<LONG>(info.height); // negative: rows top to bottom
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    grab->bitmap = CreateDIBSection(grab->screen, &format, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!grab->bitmap || !bits)
        return fail(windows_error("CreateDIBSection", GetLastError()));
    grab->previous = SelectObject(grab->memory, grab->bitmap);
    if (!BitBlt(grab->memory, 0, 0, static_cast<int>(info.width), static_cast<int>(info.height), grab->screen, info.x,
            info.y, SRCCOPY | CAPTUREBLT))
        return fail(windows_error("BitBlt", GetLastError()));
    GdiFlush();

    DisplayImage image;
    image.width = info.width;
    image.height = info.height;
    image.stride = std::size_t(4) * info.width;
    image.pixels = static_cast<std::uint8_t*>(bits);
    // GDI leaves the fourth byte of a 32-bit copy at 0; the screen is opaque.
    for (std::uint32_t y = 0; y < image.height; ++y) {
        std::uint8_t* row = image.row(y);
        for (std::uint32_t x = 0; x < image.width; ++x)
            row[4 * x + 3] = 255;
    }
    image.storage = std::move(grab);
    return image;
}

Result<void> DisplayCapturer::reserve_bands(std::size_t index, std::uint32_t rows, std::size_t bands)
{
    if (index >= m_displays.size())
        return fail(std::string("no such display"));
    const DisplayInfo& info = m_displays[index];
    auto& all = m_connection->bands;
    if (all.size() != m_displays.size())
        all.resize(m_displays.size());
    auto& kept = all[index];
    if (kept && kept->width == info.width && kept->rows == rows && kept->count == bands)
        return {};
    kept.reset();
    PerMonitorDpiScope dpi;
    auto made = std::make_unique<BandBitmap>();
    made->grab.screen = GetDC(nullptr);
    if (!made->grab.screen)
        return fail(windows_error("GetDC", GetLastError()));
    made->grab.memory = CreateCompatibleDC(made->grab.screen);
    if (!made->grab.memory)
        return fail(windows_error("CreateCompatibleDC", GetLastError()));
    BITMAPINFO format {};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = static_cast<LONG>(info.width);
    format.bmiHeader.biHeight = -static_cast<LONG>(rows * bands); // negative: rows top to bottom
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    made->grab.bitmap = CreateDIBSection(made->grab.screen, &format, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!made->grab.bitmap || !bits)
        return fail(windows_error("CreateDIBSection", GetLastError()));
    made->grab.previous = SelectObject(made->grab.memory, made->grab.bitmap);
    made->bits = static_cast<std::uint8_t*>(bits);
    made->width = info.width;
    made->rows = rows;
    made->count = bands;
    kept = std::move(made);
    return {};
}

Result<DisplayCapturer::Band> DisplayCapturer::capture_band(
    std::size_t index, std::size_t band, std::uint32_t first, std::uint32_t count)
{
    auto& all = m_connection->bands;
    if (index >= m_displays.size() || index >= all.size() || !all[index] || band >= all[index]->count
        || count > all[index]->rows)
        return fail(std::string("no such display"));
    const DisplayInfo& info = m_displays[index];
    BandBitmap& bitmap = *all[index];
    PerMonitorDpiScope dpi;
    const int top = static_cast<int>(bitmap.rows * band);
    // GDI leaves the fourth byte of a 32-bit copy at 0: padding, as the band's caller takes it.
    if (!BitBlt(bitmap.grab.memory, 0, top, static_cast<int>(info.width), static_cast<int>(count), bitmap.grab.screen,
            info.x, info.y + static_cast<int>(first), SRCCOPY | CAPTUREBLT))
        return fail(windows_error("BitBlt", GetLastError()));
    GdiFlush();
    const std::size_t stride = std::size_t(4) * info.width;
    return Band { bitmap.bits + stride * static_cast<std::size_t>(top), stride };
}

} // namespace velkor::platform
