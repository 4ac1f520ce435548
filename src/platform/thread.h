#pragma once
// A named thread with a chosen stack size, run to its end: what start-up needs for the context, which
// the standard thread cannot give (it has no stack size).

#include "platform/result.h"

#include <cstddef>
#include <functional>
#include <string>

namespace velkor::platform {

// Starts `body` on a new thread called `name` with a stack of `stack_bytes` and waits for it to finish.
// Fails with the system's error text when the thread cannot be started. `body` must not throw.
Result<void> run_on_thread_and_join(const std::string& name, std::size_t stack_bytes, std::function<void()> body);

} // namespace velkor::platform
