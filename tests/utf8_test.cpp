#include "base/utf8.h"

#include <gtest/gtest.h>

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart)
{
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        { "plain", "plain" },
        { "\xD9\x81\xD9\x8A", "\xD9\x81\xD9\x8A" }, // Arabic letters pass unchanged
        { "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80" },
        { "a\xFFz", "a" + r + "z" },
        { "\xC0\xAF", r + r }, // overlong lead: each byte on its own
        { "\xE2\x82", r }, // truncated at the end: one replacement
        { "\xE2\x82z", r + "z" },
        { "\xED\xA0\x80", r + r + r }, // a surrogate is not valid UTF-8
        { "\xF4\x90\x80\x80", r + r + r + r }, // beyond U+10FFFF
        { "\x80", r },
        { std::string("a\0b", 3), std::string("a\0b", 3) },
    };
    for (const auto& c : cases)
        EXPECT_EQ(velkor::lossy_utf8(c.bytes), c.text);
}

TEST(PercentDecode, ReplacesInvalidUtf8)
{
    EXPECT_EQ(velkor::percent_decode_lossy("/a%20b"), "/a b");
    EXPECT_EQ(velkor::percent_decode_lossy("%D9%81"), "\xD9\x81");
    EXPECT_EQ(velkor::percent_decode_lossy("%FFx"), "\xEF\xBF\xBDx");
    EXPECT_EQ(velkor::percent_decode_lossy("%E2%82"), "\xEF\xBF\xBD"); // a truncated sequence is one replacement
    EXPECT_EQ(velkor::percent_decode_lossy("%4"), "%4");
    EXPECT_EQ(velkor::percent_decode_lossy("100%"), "100%");
    EXPECT_EQ(velkor::percent_decode_lossy("a+b%2B"), "a+b+");
    EXPECT_EQ(velkor::percent_decode_lossy("a+b%2B", velkor::PlusIsSpace::Yes), "a b+"); // form encoding
}
