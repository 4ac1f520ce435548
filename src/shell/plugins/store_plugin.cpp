// The key-value store plugin: registered, but the permission set grants the web interface none of its
// operations and the native side never uses it, so it offers none.

#include "shell/plugins/plugins.h"

namespace velkor::shell {

Plugin make_store_plugin()
{
    return Plugin { "store", {} };
}

} // namespace velkor::shell
