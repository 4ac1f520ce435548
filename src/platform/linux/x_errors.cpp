#include "platform/linux/x_errors.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

// For _XDefaultError and _XDefaultIOError, Xlib's own handlers: both end the process. Last, as it
// defines min and max.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace velkor::platform::x11 {

namespace {

struct Connection {
    Display* display { nullptr };
    std::atomic<bool> lost { false };
};

// Our open connections; a handler that meets one of them knows not to pass it on. Never destroyed: the
// listener's thread may still meet an error while the process exits.
std::mutex g_connections_mutex;
std::vector<std::unique_ptr<Connection>>& g_connections = *new std::vector<std::unique_ptr<Connection>>;

// What was installed before us, for connections that are not ours (the shell's, for one).
std::atomic<XErrorHandler> g_previous { nullptr };
std::atomic<XIOErrorHandler> g_previous_io { nullptr };

thread_local ErrorTrap* t_innermost = nullptr;

Connection* find(Display* display)
{
    auto at = std::find_if(g_connections.begin(), g_connections.end(),
        [display](const auto& connection) { return connection->display == display; });
    return at == g_connections.end() ? nullptr : at->get();
}

bool is_ours(Display* display)
{
    std::lock_guard lock(g_connections_mutex);
    return find(display) != nullptr;
}

// Runs after the IO handler has returned; returning here too leaves the connection dead but the
// process alive: Xlib's calls on it fail from now on.
void on_connection_lost(Display*, void* connection)
{
    static_cast<Connection*>(connection)->lost = true;
}

int on_io_error(Display* display)
{
    {
        std::lock_guard lock(g_connections_mutex);
        if (Connection* connection = find(display)) {
            connection->lost = true;
            return 0;
        }
    }
    // Another component's connection: whatever it asked for before, Xlib's default ends the process.
    XIOErrorHandler previous = g_previous_io.load();
    return previous ? previous(display) : _XDefaultIOError(display);
}

// Xlib reads its error text database on first use without a lock of its own: two threads asking at once
// free each other's half-read copy. Every text is asked for under this one mutex.
std::string error_text_of(Display* display, int code)
{
    static std::mutex database;
    char text[256] = {};
    std::lock_guard lock(database);
    XGetErrorText(display, code, text, sizeof text);
    return text;
}

// Installed again whenever a connection or trap is made, in case another library replaced ours.
void install_handlers()
{
    static std::once_flag threads;
    std::call_once(threads, [] { XInitThreads(); });
    if (XErrorHandler was = XSetErrorHandler(&record_error); was != &record_error)
        g_previous = was;
    if (XIOErrorHandler was = XSetIOErrorHandler(&on_io_error); was != &on_io_error)
        g_previous_io = was;
}

} // namespace

int record_error(Display* display, XErrorEvent* event)
{
    for (ErrorTrap* trap = t_innermost; trap; trap = trap->m_outer) {
        if (trap->m_display == display) {
            if (trap->m_error == 0)
                trap->m_error = event->error_code;
            return 0;
        }
    }
    XErrorHandler previous = g_previous.load();
    if (!is_ours(display) && previous && previous != &_XDefaultError)
        return previous(display, event);
    std::fprintf(stderr, "X error ignored: %s (request %d.%d)\n", error_text_of(display, event->error_code).c_str(),
        event->request_code, event->minor_code);
    return 0;
}

Display* open_display()
{
    install_handlers();
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return nullptr;
    auto connection = std::make_unique<Connection>();
    connection->display = display;
    XSetIOErrorExitHandler(display, &on_connection_lost, connection.get());
    std::lock_guard lock(g_connections_mutex);
    g_connections.push_back(std::move(connection));
    return display;
}

void close_display(Display* display)
{
    // Still registered while it closes: a lost server reports its IO error here once more.
    XCloseDisplay(display);
    std::lock_guard lock(g_connections_mutex);
    std::erase_if(g_connections, [display](const auto& connection) { return connection->display == display; });
}

bool connection_lost(Display* display)
{
    std::lock_guard lock(g_connections_mutex);
    Connection* connection = find(display);
    return connection && connection->lost;
}

ErrorTrap::ErrorTrap(Display* display)
    : m_display(display)
    , m_outer(t_innermost)
{
    install_handlers();
    t_innermost = this;
}

ErrorTrap::~ErrorTrap()
{
    t_innermost = m_outer;
}

bool ErrorTrap::failed_after_sync()
{
    XSync(m_display, False);
    return failed();
}

bool ErrorTrap::failed() const
{
    return m_error != 0 || connection_lost(m_display);
}

std::string ErrorTrap::error_text() const
{
    if (m_error == 0)
        return connection_lost(m_display) ? "the connection to the X server was lost" : "";
    return error_text_of(m_display, m_error);
}

} // namespace velkor::platform::x11
