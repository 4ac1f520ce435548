#include "base/permissions.h"

#include <array>

namespace velkor::permissions {

namespace {

constexpr Grant kLocalEveryWindow[] = { { ExecutionContext::Local, "*" } };
// The webview size query is granted twice, by the webview module's defaults and by the capability.
constexpr Grant kLocalEveryWindowTwice[] = { { ExecutionContext::Local, "*" }, { ExecutionContext::Local, "*" } };

constexpr GrantedOperation op(std::string_view key)
{
    return { key, kLocalEveryWindow };
}

// The capability `tracker-default`: the default set of each core module and of the notification,
// process and updater plugins, plus a few window and webview operations. Nothing of the store plugin.
constexpr std::array kGranted {
    // app (7)
    op("plugin:app|bundle_type"),
    op("plugin:app|framework_version"),
    op("plugin:app|identifier"),
    op("plugin:app|name"),
    op("plugin:app|register_listener"),
    op("plugin:app|remove_listener"),
    op("plugin:app|version"),
    // event (4)
    op("plugin:event|emit"),
    op("plugin:event|emit_to"),
    op("plugin:event|listen"),
    op("plugin:event|unlisten"),
    // image (5)
    op("plugin:image|from_bytes"),
    op("plugin:image|from_path"),
    op("plugin:image|new"),
    op("plugin:image|rgba"),
    op("plugin:image|size"),
    // menu (22)
    op("plugin:menu|append"),
    op("plugin:menu|create_default"),
    op("plugin:menu|get"),
    op("plugin:menu|insert"),
    op("plugin:menu|is_checked"),
    op("plugin:menu|is_enabled"),
    op("plugin:menu|items"),
    op("plugin:menu|new"),
    op("plugin:menu|popup"),
    op("plugin:menu|prepend"),
    op("plugin:menu|remove"),
    op("plugin:menu|remove_at"),
    op("plugin:menu|set_accelerator"),
    op("plugin:menu|set_as_app_menu"),
    op("plugin:menu|set_as_help_menu_for_nsapp"),
    op("plugin:menu|set_as_window_menu"),
    op("plugin:menu|set_as_windows_menu_for_nsapp"),
    op("plugin:menu|set_checked"),
    op("plugin:menu|set_enabled"),
    op("plugin:menu|set_icon"),
    op("plugin:menu|set_text"),
    op("plugin:menu|text"),
    // notification (16)
    op("plugin:notification|batch"),
    op("plugin:notification|cancel"),
    op("plugin:notification|check_permissions"),
    op("plugin:notification|create_channel"),
    op("plugin:notification|delete_channel"),
    op("plugin:notification|get_active"),
    op("plugin:notification|get_pending"),
    op("plugin:notification|is_permission_granted"),
    op("plugin:notification|list_channels"),
    op("plugin:notification|notify"),
    op("plugin:notification|permission_state"),
    op("plugin:notification|register_action_types"),
    op("plugin:notification|register_listener"),
    op("plugin:notification|remove_active"),
    op("plugin:notification|request_permission"),
    op("plugin:notification|show"),
    // path (8)
    op("plugin:path|basename"),
    op("plugin:path|dirname"),
    op("plugin:path|extname"),
    op("plugin:path|is_absolute"),
    op("plugin:path|join"),
    op("plugin:path|normalize"),
    op("plugin:path|resolve"),
    op("plugin:path|resolve_directory"),
    // process (2)
    op("plugin:process|exit"),
    op("plugin:process|restart"),
    // resources (1)
    op("plugin:resources|close"),
    // tray (11)
    op("plugin:tray|get_by_id"),
    op("plugin:tray|new"),
    op("plugin:tray|remove_by_id"),
    op("plugin:tray|set_icon"),
    op("plugin:tray|set_icon_as_template"),
    op("plugin:tray|set_menu"),
    op("plugin:tray|set_show_menu_on_left_click"),
    op("plugin:tray|set_temp_dir_path"),
    op("plugin:tray|set_title"),
    op("plugin:tray|set_tooltip"),
    op("plugin:tray|set_visible"),
    // updater (4)
    op("plugin:updater|check"),
    op("plugin:updater|download"),
    op("plugin:updater|download_and_install"),
    op("plugin:updater|install"),
    // webview (6)
    op("plugin:webview|create_webview_window"),
    op("plugin:webview|get_all_webviews"),
    op("plugin:webview|internal_toggle_devtools"),
    op("plugin:webview|webview_position"),
    op("plugin:webview|webview_show"),
    GrantedOperation { "plugin:webview|webview_size", kLocalEveryWindowTwice },
    // window (32)
    op("plugin:window|available_monitors"),
    op("plugin:window|center"),
    op("plugin:window|close"),
    op("plugin:window|create"),
    op("plugin:window|current_monitor"),
    op("plugin:window|cursor_position"),
    op("plugin:window|get_all_windows"),
    op("plugin:window|inner_position"),
    op("plugin:window|inner_size"),
    op("plugin:window|internal_toggle_maximize"),
    op("plugin:window|is_always_on_top"),
    op("plugin:window|is_closable"),
    op("plugin:window|is_decorated"),
    op("plugin:window|is_enabled"),
    op("plugin:window|is_focused"),
    op("plugin:window|is_fullscreen"),
    op("plugin:window|is_maximizable"),
    op("plugin:window|is_maximized"),
    op("plugin:window|is_minimizable"),
    op("plugin:window|is_minimized"),
    op("plugin:window|is_resizable"),
    op("plugin:window|is_visible"),
    op("plugin:window|monitor_from_point"),
    op("plugin:window|outer_position"),
    op("plugin:window|outer_size"),
    op("plugin:window|primary_monitor"),
    op("plugin:window|scale_factor"),
    op("plugin:window|set_focus"),
    op("plugin:window|set_resizable"),
    op("plugin:window|show"),
    op("plugin:window|theme"),
    op("plugin:window|title"),
};

static_assert(kGranted.size() == 118);

} // namespace

std::span<const GrantedOperation> granted_operations()
{
    return kGranted;
}

bool glob_matches(std::string_view pattern, std::string_view text)
{
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool is_granted(std::string_view key, std::string_view window_label, bool from_internal_origin)
{
    for (const auto& operation : kGranted) {
        if (operation.key != key)
            continue;
        for (const auto& grant : operation.grants) {
            bool context_fits = grant.context == ExecutionContext::Local ? from_internal_origin : false;
            if (context_fits && glob_matches(grant.window_pattern, window_label))
                return true;
        }
        return false;
    }
    return false;
}

std::string refusal_text(std::string_view key)
{
    return "Command " + std::string(key) + " not allowed by ACL";
}

} // namespace velkor::permissions
