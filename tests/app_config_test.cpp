#include "base/app_config.h"

#include <gtest/gtest.h>

using namespace velkor;

TEST(AppConfig, TheContextHoldsTheCompiledInConfiguration)
{
    AppContext context = build_context(EmbeddedAssets {});
    const auto& config = context.config;
    EXPECT_EQ(config.product_name, "Velkor Tracker");
    EXPECT_EQ(config.version, "1.1.0");
    EXPECT_EQ(config.identifier, "com.velkor.tracker.pro");
    ASSERT_EQ(config.windows.size(), 1u);
    const auto& window = config.windows[0];
    EXPECT_EQ(window.label, "tracker");
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(window.title, "Velkor Tracker");
    EXPECT_EQ(window.width, 1240);
    EXPECT_EQ(window.height, 860);
    EXPECT_EQ(window.min_width, 1040);
    EXPECT_EQ(window.min_height, 760);
    EXPECT_FALSE(window.max_width || window.max_height);
    EXPECT_TRUE(window.center && window.create && window.resizable && window.decorations && window.visible);
    EXPECT_FALSE(window.fullscreen || window.maximized || window.incognito || window.use_https_scheme);
    EXPECT_FALSE(config.content_security_policy);
    EXPECT_EQ(config.capabilities, std::vector<std::string> { "tracker-default" });
    EXPECT_FALSE(config.global_script_object);
    EXPECT_EQ(config.bundle_icons.size(), 5u);

    auto updater = context.updater();
    ASSERT_EQ(updater.endpoints.size(), 1u);
    EXPECT_TRUE(updater.endpoints[0].starts_with("https://"));
    EXPECT_TRUE(updater.endpoints[0].ends_with("/downloads/tracker/latest.json"));
    EXPECT_EQ(updater.pubkey.size(), 152u);
    EXPECT_EQ(updater.windows_install_mode, "passive");

    EXPECT_EQ(context.package.version.to_string(), "1.1.0");
    EXPECT_EQ(context.package.name, "Velkor Tracker");
    EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
    EXPECT_EQ(context.default_window_icon.width, 32u);
    EXPECT_FALSE(tray_icon_png().empty());
}

TEST(SemanticVersion, ParsesAndOrders)
{
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    const Case cases[] = {
        { "1.1.0", "1.1.0", 0 },
        { "1.1.0", "1.2.0", -1 },
        { "1.10.0", "1.9.0", 1 },
        { "2.0.0", "1.99.99", 1 },
        { "1.2.0-beta.1", "1.2.0", -1 },
        { "1.2.0-alpha", "1.2.0-alpha.1", -1 },
        { "1.2.0-alpha.2", "1.2.0-alpha.10", -1 },
        { "1.2.0-alpha.beta", "1.2.0-alpha.1", 1 },
        { "1.2.0+build.5", "1.2.0", 0 },
    };
    for (const auto& c : cases) {
        auto a = SemanticVersion::parse(c.a);
        auto b = SemanticVersion::parse(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(a->compare(*b), c.order) << c.a << " vs " << c.b;
    }
    for (const char* bad : { "", "1", "1.1", "1.1.0.0", "01.1.0", "1.1.x", "1.1.0-", "1.1.0-01", "v1.1.0" })
        EXPECT_FALSE(SemanticVersion::parse(bad)) << bad;
}
