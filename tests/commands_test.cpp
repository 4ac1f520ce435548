#include "commands.h"

#include <gtest/gtest.h>

using namespace velkor;

namespace {

struct RecordingOpener {
    std::vector<std::string> opened;
    OpenUrl function()
    {
        return [this](const std::string& url) -> Result<void> {
            opened.push_back(url);
            return {};
        };
    }
};

DispatchOutcome call(CommandContext& context, const char* name, const char* args_json)
{
    return dispatch_command(name, nlohmann::json::parse(args_json), context);
}

} // namespace

TEST(Dispatcher, NamesMatchExactly)
{
    CommandContext context;
    for (const char* name : { "Open_external_url", "open_external_url ", "", "plugin:window|show", "nothing" }) {
        auto outcome = call(context, name, "{}");
        EXPECT_EQ(outcome.kind, DispatchOutcome::Kind::NotFound) << name;
        EXPECT_TRUE(outcome.text.empty());
    }
    EXPECT_EQ(command_not_found_text("Queue_snapshot"), "Command Queue_snapshot not found");
}

TEST(OpenExternalUrl, OnlyWebAndMailAddressesReachTheOpener)
{
    RecordingOpener opener;
    CommandContext context;
    context.open_url = opener.function();
    struct Case {
        const char* args;
        bool opened;
    };
    const Case cases[] = {
        { R"({"url":"https://example.test/desktop/app"})", true },
        { R"({"url":"HTTP://127.0.0.1:47210/messages"})", true },
        { R"({"url":"mailto:help@example.test"})", true },
        { R"({"url":"file:///etc/passwd"})", false },
        { R"({"url":"/usr/bin/xterm"})", false },
        { R"j({"url":"javascript:alert(1)"})j", false },
        { R"({"url":"velkor-helper:run"})", false },
        { R"({"url":""})", false },
    };
    for (const auto& c : cases) {
        auto before = opener.opened.size();
        auto outcome = call(context, "open_external_url", c.args);
        EXPECT_EQ(outcome.kind, c.opened ? DispatchOutcome::Kind::Resolved : DispatchOutcome::Kind::Rejected) << c.args;
        EXPECT_EQ(opener.opened.size(), before + (c.opened ? 1 : 0)) << c.args;
        if (c.opened) {
            EXPECT_EQ(outcome.text, "null");
        }
    }
}

TEST(OpenExternalUrl, TheOpenersFailureIsTheAnswer)
{
    CommandContext context;
    context.open_url = [](const std::string&) -> Result<void> { return fail(std::string("no browser")); };
    auto outcome = call(context, "open_external_url", R"({"url":"https://example.test"})");
    EXPECT_EQ(outcome.kind, DispatchOutcome::Kind::Rejected);
    EXPECT_EQ(outcome.text, "no browser");
}
