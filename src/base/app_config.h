#pragma once
// The application context compiled into the program: identity, the main window, security, the updater's
// settings, package information, the default window icon, the permission set and the web files.

#include "base/web_files.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velkor {

struct SemanticVersion {
    std::uint64_t major { 0 };
    std::uint64_t minor { 0 };
    std::uint64_t patch { 0 };
    std::string pre_release;
    std::string build;

    static std::optional<SemanticVersion> parse(std::string_view text);
    // Precedence as semantic versioning orders it (build metadata ignored).
    int compare(const SemanticVersion& other) const;
    std::string to_string() const;
};

struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    double width { 0 };
    double height { 0 };
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    bool center { false };
    bool create { true };
    bool resizable { true };
    bool maximizable { true };
    bool minimizable { true };
    bool closable { true };
    bool decorations { true };
    bool shadow { true };
    bool visible { true };
    bool focus { true };
    bool focusable { true };
    bool fullscreen { false };
    bool maximized { false };
    bool transparent { false };
    bool always_on_top { false };
    bool always_on_bottom { false };
    bool visible_on_all_workspaces { false };
    bool skip_taskbar { false };
    bool content_protected { false };
    bool incognito { false };
    bool drag_drop_enabled { true };
    bool zoom_hotkeys_enabled { false };
    bool browser_extensions_enabled { false };
    bool use_https_scheme { false };
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string windows_install_mode;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::optional<std::string> content_security_policy;
    std::vector<std::string> capabilities;
    bool global_script_object { false };
    std::vector<std::string> bundle_icons;
    nlohmann::json plugins; // {"updater": {...}}
};

struct WindowIcon {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
};

struct AppContext {
    AppConfig config;
    EmbeddedAssets assets;
    WindowIcon default_window_icon;
    PackageInfo package;
    std::string_view capability;

    UpdaterSettings updater() const;
};

// Assembles the context from constants; fails only if a constant does not parse.
AppContext build_context(const EmbeddedAssets& assets);

// The tray icon's PNG (decoded by the shell at setup).
std::span<const std::uint8_t> tray_icon_png();

} // namespace velkor
