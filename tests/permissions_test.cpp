/*
 * Tests the permission table and its two checks. Every granted operation must be a unique
 * "plugin:" key, granted to the local context for any window, with a fixed count per module.
 * is_granted decides from the key, the window label and whether the call comes from inside.
 * glob_matches handles window patterns with * and ?.
 */
#include "base/permissions.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace velkor::permissions;

TEST(Permissions, TheGrantedTableByModule)
{
    // Counts keys per module, the text between "plugin:" and the '|'.
    std::map<std::string, int> per_module;
    std::set<std::string_view> keys;
    for (const auto& operation : granted_operations()) {
        EXPECT_TRUE(keys.insert(operation.key).second) << operation.key;
        auto key = operation.key;
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        // substr(7, ...) skips the seven characters of "plugin:". For "plugin:window|show", find
        // returns 13, so the module is the 6 characters "window".
        per_module[std::string(key.substr(7, key.find('|') - 7))]++;
        // Only webview_size carries two grants; every other key carries exactly one.
        EXPECT_EQ(operation.grants.size(), key == "plugin:webview|webview_size" ? 2u : 1u) << key;
        for (const auto& grant : operation.grants) {
            EXPECT_EQ(grant.context, ExecutionContext::Local);
            EXPECT_EQ(grant.window_pattern, "*");
        }
    }
    // The counts sum to 118, so adding or dropping an operation in any module fails here.
    const std::map<std::string, int> expected { { "app", 7 }, { "event", 4 }, { "image", 5 }, { "menu", 22 },
        { "notification", 16 }, { "path", 8 }, { "process", 2 }, { "resources", 1 }, { "tray", 11 }, { "updater", 4 },
        { "webview", 6 }, { "window", 32 } };
    EXPECT_EQ(per_module, expected);
}

TEST(Permissions, CheckOfOneCall)
{
    struct Case {
        const char* key;
        const char* window;
        bool internal;
        bool granted;
    };
    // The third field says whether the call is internal. A granted key from another origin is
    // refused, and keys match case-sensitively, so "Show" is not "show".
    const Case cases[] = {
        { "plugin:window|show", "tracker", true, true }, { "plugin:window|set_focus", "work-diary", true, true },
        { "plugin:webview|create_webview_window", "any-label-at-all", true, true },
        { "plugin:updater|download_and_install", "updates", true, true },
        { "plugin:process|restart", "about", true, true },
        { "plugin:window|show", "tracker", false, false }, // another origin gets nothing
        { "plugin:window|hide", "tracker", true, false }, { "plugin:window|minimize", "tracker", true, false },
        { "plugin:window|set_title", "tracker", true, false },
        { "plugin:webview|webview_close", "tracker", true, false }, { "plugin:store|get", "tracker", true, false },
        { "plugin:store|set", "settings", true, false }, { "plugin:window|Show", "tracker", true, false },
        { "queue_snapshot", "tracker", true, false }, // the program's commands are not in the table
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_granted(c.key, c.window, c.internal), c.granted) << c.key << " from " << c.window;
    EXPECT_EQ(refusal_text("plugin:window|hide"), "Command plugin:window|hide not allowed by ACL");
}

TEST(Permissions, GlobPatterns)
{
    // A lone * matches even the empty label, ? stands for exactly one character, and a pattern
    // without wildcards must match the whole label.
    EXPECT_TRUE(glob_matches("*", ""));
    EXPECT_TRUE(glob_matches("*", "work-diary"));
    EXPECT_TRUE(glob_matches("work-*", "work-diary"));
    EXPECT_FALSE(glob_matches("work-*", "settings"));
    EXPECT_TRUE(glob_matches("t?acker", "tracker"));
    EXPECT_FALSE(glob_matches("tracker", "tracker2"));
}
