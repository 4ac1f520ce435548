// Process control: exit with a status, or restart.

#include "shell/app.h"
#include "shell/plugins/plugins.h"

#include <limits>

namespace velkor::shell {

Plugin make_process_plugin()
{
    Plugin plugin { "process", {} };
    auto& ops = plugin.operations;
    // Neither answers: the page goes with the program.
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
    ops["restart"] = [](OperationCall& call) { call.app.restart(); };
    return plugin;
}

} // namespace velkor::shell
