#pragma once
// Ends the program when something outside it asks: SIGTERM, SIGINT or SIGHUP on Linux (a desktop's log-out
// or shutdown, a service manager, a closed terminal, Ctrl-C), the end of the desktop session on Windows;
// and in order, where it can, when the X display goes away without asking.

#include <chrono>
#include <functional>

namespace velkor::shell {

// A service manager may send two signals at once for one request (systemd ends a session scope with
// SIGTERM and then SIGHUP): one that comes within this time of the first is the same request.
inline constexpr std::chrono::seconds kSameRequestGrace { 3 };

// `quit` runs on the GUI thread at the first signal and ends the event loop, so the program ends as when
// its last window closes. A signal later than kSameRequestGrace after the first ends the process at once,
// by that signal's default action: the orderly end is then taken to be stuck. `end_now` ends the program
// with the status it is given and must not return. It runs when the Windows session ends (0), inside the
// system's message: the system may end the process as soon as that message is answered. On X11 it runs
// when the connection to the display server is found broken (1), just before Qt would end the process
// itself, from inside Qt's event processing. Each runs at most once.
//
// Call it while the application object exists and after the browser engine has started: the engine puts
// these signals back to their default action as it starts.
void watch_termination(std::function<void()> quit, std::function<void(int status)> end_now);

} // namespace velkor::shell
