#include "base/app_config.h"

#include "base/app_handle.h"

#include "base/build_config.h"
#include "base/permissions.h"

#include <charconv>
#include <stdexcept>

namespace velkor {

namespace embedded {
extern const unsigned char kTrayIconPng[];
extern const std::size_t kTrayIconPng_size;
extern const unsigned char kWindowIconRgba[];
extern const std::size_t kWindowIconRgba_size;
} // namespace embedded

namespace {

bool parse_number(std::string_view text, std::uint64_t& out)
{
    if (text.empty() || (text.size() > 1 && text.front() == '0'))
        return false;
    auto result = std::from_chars(text.data(), text.data() + text.size(), out);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero)
{
    if (text.empty())
        return false;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('.', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto part = text.substr(start, end - start);
        if (part.empty())
            return false;
        bool numeric = true;
        for (char c : part) {
            bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!alnum)
                return false;
            numeric = numeric && c >= '0' && c <= '9';
        }
        if (numeric_without_leading_zero && numeric && part.size() > 1 && part.front() == '0')
            return false;
        start = end + 1;
    }
    return true;
}

int compare_pre_release(std::string_view a, std::string_view b)
{
    if (a.empty() || b.empty())
        return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1); // a release ranks above its pre-releases
    while (true) {
        auto a_end = a.find('.');
        auto b_end = b.find('.');
        auto a_part = a.substr(0, a_end);
        auto b_part = b.substr(0, b_end);
        // Digits-only identifiers are numbers of any size; without leading zeros the longer one is larger.
        bool a_numeric = a_part.find_first_not_of("0123456789") == std::string_view::npos;
        bool b_numeric = b_part.find_first_not_of("0123456789") == std::string_view::npos;
        int order = 0;
        if (a_numeric && b_numeric && a_part.size() != b_part.size())
            order = a_part.size() < b_part.size() ? -1 : 1;
        else if (a_numeric != b_numeric)
            order = a_numeric ? -1 : 1;
        else
            order = a_part < b_part ? -1 : (a_part > b_part ? 1 : 0);
        if (order != 0)
            return order;
        if (a_end == std::string_view::npos || b_end == std::string_view::npos)
            return a_end == b_end ? 0 : (a_end == std::string_view::npos ? -1 : 1);
        a.remove_prefix(a_end + 1);
        b.remove_prefix(b_end + 1);
    }
}

WindowConfig main_window()
{
    WindowConfig window;
    window.label = "tracker";
    window.url = "index.html";
    window.title = "Velkor Tracker";
    window.width = 1240;
    window.height = 860;
    window.min_width = 1040;
    window.min_height = 760;
    window.center = true;
    return window;
}

} // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text)
{
    SemanticVersion version;
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(version.build, false))
            return std::nullopt;
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(text.substr(dash + 1));
        if (!valid_identifiers(version.pre_release, true))
            return std::nullopt;
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = { &version.major, &version.minor, &version.patch };
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos))
            return std::nullopt;
        auto part = text.substr(0, dot);
        if (!(part == "0" ? (*parts[i] = 0, true) : parse_number(part, *parts[i])))
            return std::nullopt;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return version;
}

int SemanticVersion::compare(const SemanticVersion& other) const
{
    if (major != other.major)
        return major < other.major ? -1 : 1;
    if (minor != other.minor)
        return minor < other.minor ? -1 : 1;
    if (patch != other.patch)
        return patch < other.patch ? -1 : 1;
    return compare_pre_release(pre_release, other.pre_release);
}

std::string SemanticVersion::to_string() const
{
    std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty())
        text += "-" + pre_release;
    if (!build.empty())
        text += "+" + build;
    return text;
}

UpdaterSettings AppContext::updater() const
{
    UpdaterSettings settings;
    const auto& updater = config.plugins.at("updater");
    for (const auto& endpoint : updater.at("endpoints"))
        settings.endpoints.push_back(endpoint.get<std::string>());
    settings.pubkey = updater.at("pubkey").get<std::string>();
    settings.windows_install_mode = updater.at("windows").at("installMode").get<std::string>();
    return settings;
}

AppContext build_context(const EmbeddedAssets& assets)
{
    AppContext context;
    AppConfig& config = context.config;
    config.product_name = "Velkor Tracker";
    config.version = build::kVersion;
    config.identifier = kAppIdentifier;
    config.windows.push_back(main_window());
    config.capabilities = { std::string(permissions::kCapability) };
    config.content_security_policy = std::nullopt;
    config.bundle_icons
        = { "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico" };
    config.plugins = nlohmann::json::object();
    config.plugins["updater"] = {
        { "endpoints", nlohmann::json::array({ build::kUpdateEndpoint }) },
        { "pubkey", build::kUpdatePublicKey },
        { "windows", { { "installMode", "passive" } } },
    };

    auto version = SemanticVersion::parse(config.version);
    if (!version)
        throw std::runtime_error("the package version does not parse: " + config.version);
    context.package
        = PackageInfo { config.product_name, *version, "Velkor", "Velkor desktop time tracker", "velkor-tracker" };

    for (const auto& operation : permissions::granted_operations()) {
        for (const auto& grant : operation.grants) {
            if (grant.window_pattern.empty())
                throw std::runtime_error("a window pattern does not parse: " + std::string(operation.key));
        }
    }
    context.capability = permissions::kCapability;
    context.assets = assets;
    context.default_window_icon
        = WindowIcon { std::span<const std::uint8_t>(embedded::kWindowIconRgba, embedded::kWindowIconRgba_size), 32,
              32 };
    return context;
}

std::span<const std::uint8_t> tray_icon_png()
{
    return { embedded::kTrayIconPng, embedded::kTrayIconPng_size };
}

} // namespace velkor
