#pragma once
// The one entry point from the web interface to native code: a command name and its JSON
// arguments in, "not found", a JSON result or an error text out.

#include "base/app_handle.h"
#include "base/open_url.h"
#include "platform/result.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace velkor {

class QueueHandle;
class ActivityMonitor;

inline constexpr std::int64_t DEFAULT_RETENTION_MINUTES = 60;

// The shared state the commands look up. The setup step fills it before any page can call.
struct CommandContext {
    std::shared_ptr<QueueHandle> queue;
    std::shared_ptr<ActivityMonitor> monitor;
    AppHandle app;
    OpenUrl open_url;
};

struct DispatchOutcome {
    enum class Kind { NotFound, Resolved, Rejected };
    Kind kind { Kind::NotFound };
    std::string text; // Resolved: JSON text of the result. Rejected: the error text.
};

// Runs one command to completion on the calling thread. `args` is the call's argument object.
DispatchOutcome dispatch_command(std::string_view name, const nlohmann::json& args, CommandContext& context);

// "Command <name> not found": the framework's answer when dispatch_command finds no command.
std::string command_not_found_text(std::string_view name);

// Only web and mail addresses go to the opener: anything else could run a program or open a local file.
Result<void> open_external_url(const OpenUrl& open_url, const std::string& url);

} // namespace velkor
