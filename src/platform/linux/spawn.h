#pragma once
// Starting another program without handing it this process's descriptors.

#include "platform/result.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace velkor::platform::posix {

// Starts arguments[0] (looked up on PATH when it names no folder) with the rest as its arguments and
// this process's environment. The new program has descriptors 0 to 2 only: everything else open here,
// close-on-exec or not (the browser engine's sockets and files among them), is closed in the child.
// Answers the child's pid, or the system's text for why it did not start.
Result<pid_t> spawn_with_standard_descriptors(const std::vector<std::string>& arguments);

} // namespace velkor::platform::posix
