// Process control: exit with a status, or restart.

#include "shell/app.h"
#include "shell/plugins/plugins.h"

#include <limits>

namespace velkor::shell {

Plugin make_process_plugin()
{
    Plugin plugin { "process", {} };
    auto& ops = plugin.operations;
    // Exit does not answer: the page goes with the program.
    ops["exit"] = [](OperationCall& call) {
        auto code = OperationArgs(call.args, "exit").optional_integer("code");
        if (!code) {
            call.responder.reject(std::move(code).error());
            return;
        }
        const std::int64_t status = code->value_or(0);
        if (status < std::numeric_limits<int>::min() || status > std::numeric_limits<int>::max()) {
            call.responder.reject("invalid args `code` for command `exit`: out of range");
            return;
        }
        call.app.exit(static_cast<int>(status));
    };
    // Answers only when the new program cannot be started: this one then goes on.
    ops["restart"] = [](OperationCall& call) {
        if (auto restarted = call.app.restart(); !restarted)
            call.responder.reject(std::move(restarted).error());
    };
    return plugin;
}

} // namespace velkor::shell
