// Resources that pages hold by id: closing one lets go of what it holds (a downloaded update package).

#include "shell/app.h"
#include "shell/plugins/plugins.h"

namespace velkor::shell {

Plugin make_resources_module()
{
    Plugin module { "resources", {} };
    module.operations["close"] = [](OperationCall& call) {
        auto rid = OperationArgs(call.args, "close").optional_integer("rid");
        if (!rid)
            return call.responder.reject(std::move(rid).error());
        if (!rid->has_value())
            return call.responder.reject(
                "invalid args `rid` for command `close`: command close missing required key rid");
        if (!call.app.close_resource(**rid, call.address))
            return call.responder.reject("no resource with id " + std::to_string(**rid));
        call.responder.resolve(nullptr);
    };
    return module;
}

} // namespace velkor::shell
