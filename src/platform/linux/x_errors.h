#pragma once
// X connections whose errors never end the process. Xlib reports protocol errors and a lost connection
// through process-wide handlers whose defaults call exit(); ours are installed once and stay. A protocol
// error goes to the innermost ErrorTrap of the thread that reads it for that connection, else it is
// logged and ignored. A lost connection of ours is marked, and every later call on it simply fails.

#include <X11/Xlib.h>

#include <string>

namespace velkor::platform::x11 {

// XOpenDisplay(nullptr) with both handlers in place; nullptr when the server cannot be reached.
Display* open_display();
// Closes a connection made by open_display, also one that was lost.
void close_display(Display* display);
// True once the server has gone away from this connection.
bool connection_lost(Display* display);

// Xlib's protocol error handler while this facility is in use.
int record_error(Display* display, XErrorEvent* event);

// Records the first protocol error on `display` read by this thread while the trap lives. Traps nest;
// each is used only on the thread that made it.
class ErrorTrap final {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits for the server to have handled every request so far; true when one of them failed or the
    // connection is lost.
    bool failed_after_sync();
    // The failure seen so far, without a round trip.
    bool failed() const;
    // The server's text of the first error, or the text of a lost connection.
    std::string error_text() const;
    void clear() { m_error = 0; }

private:
    friend int record_error(Display* display, XErrorEvent* event);

    Display* m_display;
    ErrorTrap* m_outer;
    int m_error { 0 };
};

} // namespace velkor::platform::x11
