#pragma once
// Start-up: the program's builder (four plugins in order, the setup step, the command handler), the
// context made on a thread of its own with an 8 MiB stack, the build, and the event loop.

#include "base/app_config.h"
#include "shell/app.h"

#include <cstddef>
#include <functional>

namespace velkor::shell {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Key-value store, notifications, process control, updater; then setup_app and dispatch_command.
AppBuilder program_builder();

// May throw when a compiled-in constant does not parse.
using ContextBuilder = std::function<AppContext()>;

// Runs the program and ends the process: 0 when the application exits, 101 when start-up fails.
[[noreturn]] void run_program(AppBuilder builder, ContextBuilder make_context);

} // namespace velkor::shell
