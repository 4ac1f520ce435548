#pragma once
// The framework's modules and plugins. The window, webview and resources modules are built in; the four plugins are
// what start-up registers, in the order key-value store, notifications, process control, updater.

#include "shell/plugin.h"

namespace velkor::shell {

Plugin make_window_module();
Plugin make_webview_module();
Plugin make_resources_module();

Plugin make_store_plugin();
Plugin make_notification_plugin();
Plugin make_process_plugin();
Plugin make_updater_plugin();

} // namespace velkor::shell
