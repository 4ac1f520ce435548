/*
 * Tests the HTML escaping and the sign-in callback page built from it. escape_html must turn only
 * &, <, > and the double quote into entities. render_callback_page must put the escaped title into
 * both <title> and <h1>, and the escaped message into a paragraph, inside a fixed right-to-left
 * Arabic page with its own style and closing script. The outcome passed in may change only the two
 * colour variables.
 */
#include "signin/callback_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor {
namespace {

TEST(EscapeHtml, ReplacesTheFourCharactersOnly)
{
    struct Case {
        std::string text;
        std::string escaped;
    };
    // Escaping is not idempotent: an entity already in the text has its ampersand escaped again.
    // The apostrophe and non-ASCII text pass through unchanged.
    const std::vector<Case> cases {
        { "", "" },
        { "<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;" },
        { "already &amp; escaped", "already &amp;amp; escaped" },
        { "it's \"quoted\"", "it's &quot;quoted&quot;" },
        { "&lt;", "&amp;lt;" },
        { "تعذر <الربط>", "تعذر &lt;الربط&gt;" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape_html(c.text), c.escaped) << c.text;
}

TEST(CallbackPage, PutsTheEscapedInsertionsInAFixedSelfContainedDocument)
{
    auto page = render_callback_page("<Title> & co", "a \"message\" <script>", CallbackOutcome::Linked);

    // The fragments in document order: head, the style rules in order, the card, then the script.
    const std::vector<std::string> in_order {
        "<html lang=\"ar\" dir=\"rtl\">",
        "<meta charset=\"utf-8\">",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
        "<title>&lt;Title&gt; &amp; co</title>",
        ":root { color-scheme: light; --accent: #c8964e; --badge-bg: rgba(200,150,78,0.18); --ink: #11203a; "
        "--muted: #5f6c80; --surface: rgba(255,255,255,0.82); }",
        "body {",
        ".card {",
        ".badge {",
        ".dot {",
        "h1 {",
        "p {",
        ".hint {",
        "<main class=\"card\">",
        "<span class=\"badge\"><span class=\"dot\"></span>Velkor Tracker</span>",
        "<h1>&lt;Title&gt; &amp; co</h1>",
        "<p>a &quot;message&quot; &lt;script&gt;</p>",
        "<p class=\"hint\">يمكنك إغلاق هذه النافذة. سيحاول المتصفح إغلاقها تلقائياً خلال ثانيتين.</p>",
        "</main>",
        "<script>setTimeout(() => window.close(), 2000);</script>",
        "</body>",
    };
    // rfind with start 0 can only match at position 0, so this checks that the page begins with
    // the doctype.
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    // Each search starts just past the previous fragment's end, so the fragments must appear in
    // this order and must not overlap.
    std::size_t position = 0;
    for (const auto& fragment : in_order) {
        auto found = page.find(fragment, position);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << fragment;
        position = found + fragment.size();
    }
    // One script only (the closing one): the message's markup never becomes an element.
    EXPECT_EQ(page.find("<script>"), page.rfind("<script>"));
    // Nothing is fetched from elsewhere.
    for (const char* external : { "src=", "href=", "url(", "@import", "://" })
        EXPECT_EQ(page.find(external), std::string::npos) << external;
}

TEST(CallbackPage, SuccessAndFailureDifferOnlyInTheTwoColours)
{
    auto linked = render_callback_page("title", "message", CallbackOutcome::Linked);
    auto not_linked = render_callback_page("title", "message", CallbackOutcome::NotLinked);

    // The success badge colour is also one of the body's background layers: only the variables change.
    auto swap = [](std::string& text, const std::string& from, const std::string& to) {
        auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
    // Only the first match is replaced. With Linked's two values changed to NotLinked's, the two
    // pages must be identical byte for byte.
    swap(linked, "--accent: #c8964e;", "--accent: #c2410c;");
    swap(linked, "--badge-bg: rgba(200,150,78,0.18);", "--badge-bg: rgba(194,65,12,0.14);");
    EXPECT_EQ(linked, not_linked);
}

TEST(CallbackPage, EmptyMessageGivesAnEmptyParagraph)
{
    auto page = render_callback_page("title", "", CallbackOutcome::NotLinked);
    // The title is followed directly by a newline and an empty paragraph, and the page is still
    // closed.
    EXPECT_NE(page.find("<h1>title</h1>\n<p></p>"), std::string::npos);
    EXPECT_NE(page.find("</html>"), std::string::npos);
}

} // namespace
} // namespace velkor
