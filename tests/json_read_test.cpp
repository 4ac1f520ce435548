/*
 * Tests the json_read helpers. read_i64, read_string and read_bool each turn one JSON value into a
 * Result whose error text is compared exactly. format_float renders doubles for those texts.
 * read_record fills a struct from an object or an array through a RecordSpec that lists field
 * names and member pointers in order. That order sets array positions and which missing field is
 * reported.
 */
#include "base/json_read.h"

#include <gtest/gtest.h>

using namespace velkor;
using velkor::json_read::Json;

namespace {

// Parses JSON text so numbers keep the form they were written in.
Json parse(const char* text)
{
    return Json::parse(text);
}

// Three required members and two std::optional ones; an optional member accepts null or an absent
// key but still takes a position in array form.
struct Sample {
    std::string text;
    std::int64_t number { 0 };
    bool flag { false };
    std::optional<std::string> note;
    std::optional<std::int64_t> count;
};

// The template count 5 must match the entries; it is the length that array input must have
// exactly.
const json_read::RecordSpec<Sample, 5> kSampleSpec { "Sample",
    { {
        { "text", &Sample::text },
        { "number", &Sample::number },
        { "flag", &Sample::flag },
        { "note", &Sample::note },
        { "count", &Sample::count },
    } } };

} // namespace

TEST(JsonRead, ValueRulesAndTheirTexts)
{
    struct Case {
        const char* json;
        const char* as_i64; // nullptr: accepted
        const char* as_string;
        const char* as_bool;
    };
    // Integers are accepted only within i64. Above the u64 maximum or below INT64_MIN a literal is
    // parsed as a float, so 18446744073709551616 reports as floating point 18446744073709552000.0,
    // while 9223372036854775808 still reports as an invalid integer value.
    const Case cases[] = {
        { "null", "invalid type: null, expected i64", "invalid type: null, expected a string",
            "invalid type: null, expected a boolean" },
        { "60", nullptr, "invalid type: integer `60`, expected a string",
            "invalid type: integer `60`, expected a boolean" },
        { "-5", nullptr, "invalid type: integer `-5`, expected a string",
            "invalid type: integer `-5`, expected a boolean" },
        { "0", nullptr, "invalid type: integer `0`, expected a string",
            "invalid type: integer `0`, expected a boolean" },
        { "60.0", "invalid type: floating point `60.0`, expected i64", nullptr, nullptr },
        { "6e1", "invalid type: floating point `60.0`, expected i64", nullptr, nullptr },
        { "1.5", "invalid type: floating point `1.5`, expected i64", nullptr, nullptr },
        { "-2.5e-3", "invalid type: floating point `-0.0025`, expected i64", nullptr, nullptr },
        { "9223372036854775807", nullptr, nullptr, nullptr },
        { "-9223372036854775808", nullptr, nullptr, nullptr },
        { "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64", nullptr, nullptr },
        { "18446744073709551615", "invalid value: integer `18446744073709551615`, expected i64", nullptr, nullptr },
        { "18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected i64", nullptr,
            nullptr },
        { "-9223372036854775809", "invalid type: floating point `-9223372036854776000.0`, expected i64", nullptr,
            nullptr },
        { "\"60\"", "invalid type: string \"60\", expected i64", nullptr,
            "invalid type: string \"60\", expected a boolean" },
        { "\"a\\\"b\\n\"", "invalid type: string \"a\\\"b\\n\", expected i64", nullptr, nullptr },
        { "true", "invalid type: boolean `true`, expected i64", "invalid type: boolean `true`, expected a string",
            nullptr },
        { "[1]", "invalid type: sequence, expected i64", "invalid type: sequence, expected a string",
            "invalid type: sequence, expected a boolean" },
        { "{}", "invalid type: map, expected i64", "invalid type: map, expected a string",
            "invalid type: map, expected a boolean" },
    };
    for (const auto& c : cases) {
        Json value = parse(c.json);
        auto number = json_read::read_i64(value);
        if (c.as_i64) {
            // Comparing against "<accepted>" makes an unexpected success show up in the failure
            // message, alongside the expected text.
            EXPECT_EQ(number.ok() ? "<accepted>" : number.error(), c.as_i64) << c.json;
        } else {
            EXPECT_TRUE(number.ok()) << c.json;
        }
        auto text = json_read::read_string(value);
        // The string and boolean readers are checked only where a rejection is listed; nullptr in
        // those columns means not checked, not accepted.
        if (c.as_string) {
            EXPECT_EQ(text.ok() ? "<accepted>" : text.error(), c.as_string) << c.json;
        }
        auto flag = json_read::read_bool(value);
        if (c.as_bool) {
            EXPECT_EQ(flag.ok() ? "<accepted>" : flag.error(), c.as_bool) << c.json;
        }
    }
    EXPECT_EQ(json_read::read_i64(parse("-9223372036854775808")).value(), INT64_MIN);
    EXPECT_EQ(json_read::read_string(parse("\"\"")).value(), "");
}

TEST(JsonRead, FloatsArePositionalWithShortestDigits)
{
    // Floats are printed positionally and never with an exponent, using the shortest digits that
    // read back to the same value, with ".0" added when the value is whole and the sign of -0.0
    // kept.
    EXPECT_EQ(json_read::format_float(60.0), "60.0");
    EXPECT_EQ(json_read::format_float(0.1), "0.1");
    EXPECT_EQ(json_read::format_float(-0.0), "-0.0");
    EXPECT_EQ(json_read::format_float(1e21), "1000000000000000000000.0");
    EXPECT_EQ(json_read::format_float(1.25e-7), "0.000000125");
    EXPECT_EQ(json_read::format_float(123456.789), "123456.789");
}

TEST(JsonRead, RecordsFromObjectsAndArrays)
{
    struct Case {
        const char* json;
        const char* error; // nullptr: accepted
    };
    // Objects ignore extra and case-different keys, and a missing required field is named in spec
    // order. A wrong type found while visiting is reported before any missing field. Arrays must
    // have exactly five elements: a short array names the expected count, and a long one says
    // fewer were expected.
    const Case cases[] = {
        { R"({"text":"a","number":1,"flag":true})", nullptr },
        { R"({"text":"a","number":1,"flag":true,"note":null,"count":null,"id":7,"Text":{}})", nullptr },
        { R"({"number":1,"flag":true})", "missing field `text`" },
        { R"({"Text":"a","number":1,"flag":true})", "missing field `text`" },
        { R"({"flag":true})", "missing field `text`" }, // the first missing field in field order
        // the wrong type is found while visiting, before any missing field is reported
        { R"({"number":1.0})", "invalid type: floating point `1.0`, expected i64" },
        // members are visited in key order: "flag" before "number"
        { R"({"text":"a","number":"1","flag":0})", "invalid type: integer `0`, expected a boolean" },
        { R"(["a",1,true,null,null])", nullptr },
        { R"(["a",1,true,"n",5])", nullptr },
        { R"([])", "invalid length 0, expected struct Sample with 5 elements" },
        { R"(["a",1,true,null])", "invalid length 4, expected struct Sample with 5 elements" },
        { R"(["a",1,true,null,null,6])", "invalid length 6, expected fewer elements in array" },
        { R"(["a",1.5,true])", "invalid type: floating point `1.5`, expected i64" },
        { R"("record")", "invalid type: string \"record\", expected struct Sample" },
        { R"(null)", "invalid type: null, expected struct Sample" },
        { R"(3)", "invalid type: integer `3`, expected struct Sample" },
    };
    for (const auto& c : cases) {
        auto record = json_read::read_record(parse(c.json), kSampleSpec);
        if (c.error) {
            EXPECT_EQ(record.ok() ? "<accepted>" : record.error(), c.error) << c.json;
        } else {
            EXPECT_TRUE(record.ok()) << c.json;
        }
    }
    // Array elements land by position: text, number, flag, note, count.
    auto full = json_read::read_record(parse(R"(["t",-5,false,"n",9])"), kSampleSpec);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->text, "t");
    EXPECT_EQ(full->number, -5);
    EXPECT_EQ(full->note, "n");
    EXPECT_EQ(full->count, 9);
}
