/*
 * Tests the pieces that turn queue records into and out of other forms: the spec-driven JSON
 * readers, the SQLite row mapper, the sqlite layer's own error texts and the snapshot writer. The
 * readers take a record either as an object keyed by field name or as an array in field order, and
 * must fail with exact texts. The row mapper gets a prepared statement stepped onto one row and
 * checks each column's storage class. The writer is checked against literal text, so field order
 * and the spelling of nulls are fixed.
 */
#include "base/json_write.h"
#include "queue/queue_records.h"
#include "queue/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace velkor {
namespace {

using Json = nlohmann::json;

// A segment in object form with every required field and none of the optional ones (memo, status,
// attempts, last_attempt_at, sha256).
Json segment_object()
{
    return Json::parse(R"({"local_uuid":"u1","session_id":"s1","contract_id":42,
        "started_at":"2024-03-01T10:00:00.000Z","ended_at":"2024-03-01T10:10:00.000Z","duration_seconds":600,
        "keyboard_count":10,"mouse_count":20,"active_percent":50,"idle_seconds":30,
        "is_manual":false,"is_low_activity":true})");
}

// A screenshot in object form with every required field; no optional field is set.
Json screenshot_object()
{
    return Json::parse(R"({"local_uuid":"p1","contract_id":42,"segment_local_uuid":"u1",
        "captured_at":"2024-03-01T10:05:00.000Z","monitor_index":0,"width":1920,"height":1080,
        "sha256":"ab","file_path":"/x/capture-ab-0.bin"})");
}

// Takes the object by value, so the caller's copy stays unchanged and calls can nest, as in
// with(with(segment, ...), ...).
Json with(Json object, const std::string& key, Json value)
{
    object[key] = std::move(value);
    return object;
}

// Also by value; erasing a key the object lacks leaves it as it was.
Json without(Json object, const std::string& key)
{
    object.erase(key);
    return object;
}

// The same record in array form: every field in declaration order, null for none.
template<typename R, std::size_t N>
Json as_array(const Json& object, const json_read::RecordSpec<R, N>& spec)
{
    // Only the spec's fields are visited, so members the spec does not name are dropped and an
    // absent field becomes a null in its slot.
    Json array = Json::array();
    for (const auto& field : spec.fields) {
        auto it = object.find(std::string(field.name));
        array.push_back(it == object.end() ? Json() : *it);
    }
    return array;
}

// Picks which spec a ReaderCase is read with.
enum class Record { Segment, Screenshot };

struct ReaderCase {
    const char* name;
    Record record;
    Json payload;
    std::string expected_error; // empty: the payload reads
};

// Negative integers are accepted, keys must match exactly, and an unsigned value above the i64
// range is refused as a value rather than as a type.
TEST(QueueRecordsTest, ReadersAcceptAndRefuseWithExactTexts)
{
    Json segment = segment_object();
    // The segment spec has 17 fields; dropping the last element leaves 16, the length the "array
    // too short" case reports.
    Json short_segment = as_array(segment, kEnqueueSegmentInputSpec);
    short_segment.erase(short_segment.size() - 1);
    // The screenshot spec has 12 fields; one extra null makes 13, which is refused even though the
    // extra element is null.
    Json long_screenshot = as_array(screenshot_object(), kEnqueueScreenshotInputSpec);
    long_screenshot.push_back(nullptr);

    // "wrong type before missing field" shows a type error in a present member is reported ahead
    // of a missing field that comes earlier in field order; among missing fields alone, the first
    // in field order wins.
    const ReaderCase cases[] = {
        { "object without optionals", Record::Segment, segment, "" },
        { "status null", Record::Segment, with(segment, "status", nullptr), "" },
        { "extra members ignored", Record::Segment, with(with(segment, "id", 7), "zz", Json::object({ { "a", 1 } })),
            "" },
        { "negative integer", Record::Segment, with(segment, "keyboard_count", -5), "" },
        { "array form", Record::Segment, as_array(segment, kEnqueueSegmentInputSpec), "" },
        { "screenshot array form", Record::Screenshot, as_array(screenshot_object(), kEnqueueScreenshotInputSpec), "" },
        { "flag as number", Record::Segment, with(segment, "is_manual", 0),
            "invalid type: integer `0`, expected a boolean" },
        { "integer as string", Record::Segment, with(segment, "contract_id", "42"),
            "invalid type: string \"42\", expected i64" },
        { "integer as float", Record::Segment, with(segment, "duration_seconds", 60.0),
            "invalid type: floating point `60.0`, expected i64" },
        { "integer beyond i64", Record::Segment, with(segment, "keyboard_count", 18446744073709551615ULL),
            "invalid value: integer `18446744073709551615`, expected i64" },
        { "optional text as number", Record::Segment, with(segment, "memo", 5),
            "invalid type: integer `5`, expected a string" },
        { "key in another style", Record::Segment, with(without(segment, "local_uuid"), "localUuid", "u1"),
            "missing field `local_uuid`" },
        { "first missing field in field order", Record::Screenshot,
            without(without(screenshot_object(), "file_path"), "contract_id"), "missing field `contract_id`" },
        { "wrong type before missing field", Record::Segment, with(without(segment, "session_id"), "mouse_count", true),
            "invalid type: boolean `true`, expected i64" },
        { "array too short", Record::Segment, short_segment,
            "invalid length 16, expected struct EnqueueSegmentInput with 17 elements" },
        { "empty array", Record::Screenshot, Json::array(),
            "invalid length 0, expected struct EnqueueScreenshotInput with 12 elements" },
        { "array too long", Record::Screenshot, long_screenshot,
            "invalid length 13, expected fewer elements in array" },
        { "payload as string", Record::Segment, "x",
            "invalid type: string \"x\", expected struct EnqueueSegmentInput" },
        { "payload as null", Record::Screenshot, nullptr,
            "invalid type: null, expected struct EnqueueScreenshotInput" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        if (c.record == Record::Segment) {
            auto read = json_read::read_record(c.payload, kEnqueueSegmentInputSpec);
            // An empty string stands for success, so one comparison checks both accepted and
            // refused payloads.
            error = read ? "" : read.error();
        } else {
            auto read = json_read::read_record(c.payload, kEnqueueScreenshotInputSpec);
            error = read ? "" : read.error();
        }
        EXPECT_EQ(error, c.expected_error);
    }
}

// Both forms must yield equal records, with optionals read where given and left empty where
// absent.
TEST(QueueRecordsTest, ObjectAndArrayFormsReadTheSameRecord)
{
    // memo and last_attempt_at are set so the array form carries non-null values in optional
    // slots, not only nulls.
    Json segment = with(with(segment_object(), "memo", "task"), "last_attempt_at", 17);
    auto from_object = read_enqueue_segment_input_object(segment);
    auto from_array = read_enqueue_segment_input_array(as_array(segment, kEnqueueSegmentInputSpec));
    ASSERT_TRUE(from_object.ok() && from_array.ok());
    EXPECT_EQ(*from_object, *from_array);
    EXPECT_EQ(from_object->contract_id, 42);
    EXPECT_TRUE(from_object->is_low_activity);
    EXPECT_EQ(from_object->memo, "task");
    EXPECT_EQ(from_object->last_attempt_at, 17);
    // status, attempts and sha256 were never given, so each stays an empty optional.
    EXPECT_FALSE(from_object->status || from_object->attempts || from_object->sha256);

    auto screenshot = read_enqueue_screenshot_input_object(screenshot_object());
    auto screenshot_array
        = read_enqueue_screenshot_input_array(as_array(screenshot_object(), kEnqueueScreenshotInputSpec));
    ASSERT_TRUE(screenshot.ok() && screenshot_array.ok());
    EXPECT_EQ(*screenshot, *screenshot_array);
    EXPECT_EQ(screenshot->file_path, "/x/capture-ab-0.bin");
    EXPECT_EQ(screenshot->height, 1080);
}

// --- rows -----------------------------------------------------------------------------------------

sqlite::Connection memory_database()
{
    // Each ":memory:" open is a fresh private database; here it only runs table-less SELECTs of
    // literals.
    auto connection = sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(connection.ok());
    return std::move(connection).value();
}

struct RowCase {
    const char* name;
    std::string columns; // the select list of one segment row
    std::string expected_error; // a part of the failure, empty when the row reads
};

// Builds a 17-column select list in segment row order: 0 local_uuid, 1 session_id, 2 contract_id,
// 10 is_manual, 12 memo, 13 attempts (3), 14 last_attempt_at, 15 status, 16 sha256. Only four
// columns can be varied; the defaults give a row that maps.
std::string segment_columns(const std::string& contract_id, const std::string& session_id = "'s1'",
    const std::string& is_manual = "2", const std::string& memo = "NULL")
{
    return "'u1' AS local_uuid, " + session_id + " AS session_id, " + contract_id
        + " AS contract_id, 'a', 'b', 600, 1, 2, 50, 30, " + is_manual + " AS is_manual, 0, " + memo
        + " AS memo, 3, NULL, 'pending', NULL";
}

// The mapper refuses any value whose SQLite storage class differs from the field's type, NULL in a
// required column included, and text that is not UTF-8; the message names the column's index and
// name.
TEST(QueueRecordsTest, RowMapperChecksStorageClasses)
{
    const RowCase cases[] = {
        { "sound row", segment_columns("42"), "" },
        { "text in an integer column", segment_columns("'42'"), "column 2 (contract_id) holds TEXT where INTEGER" },
        { "real in an integer column", segment_columns("42.0"), "column 2 (contract_id) holds REAL where INTEGER" },
        { "integer in a text column", segment_columns("42", "7"), "column 1 (session_id) holds INTEGER where TEXT" },
        { "blob in an optional text column", segment_columns("42", "'s1'", "1", "X'00'"),
            "column 12 (memo) holds BLOB where TEXT" },
        { "null flag", segment_columns("42", "'s1'", "NULL"), "column 10 (is_manual) holds NULL where INTEGER" },
        { "text that is not UTF-8", segment_columns("42", "CAST(X'C328' AS TEXT)"),
            "column 1 (session_id) holds text that is not valid UTF-8" },
    };
    // One database serves every case, since each statement reads no table.
    auto db = memory_database();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto statement = sqlite::Statement::prepare(db, "SELECT " + c.columns);
        ASSERT_TRUE(statement.ok()) << statement.error().message;
        // The mapper reads the current row, so the statement must first be stepped onto it.
        ASSERT_TRUE(statement->step().ok());
        auto row = map_segment_row(*statement);
        if (c.expected_error.empty()) {
            ASSERT_TRUE(row.ok()) << row.error().message;
            // Any nonzero integer maps to true; is_manual comes from the default "2".
            EXPECT_TRUE(row->is_manual); // stored as 2
            EXPECT_FALSE(row->memo || row->last_attempt_at || row->sha256);
            EXPECT_EQ(row->attempts, 3);
        } else {
            ASSERT_FALSE(row.ok());
            // A substring match, since the full message goes on past the part named in the case.
            EXPECT_NE(row.error().message.find(c.expected_error), std::string::npos) << row.error().message;
        }
    }
}

// execute refuses a statement that yields a row and a parameter count mismatch with its own texts,
// and passes SQLite's message and result code through for a syntax error.
TEST(QueueRecordsTest, SqliteLayerReportsItsOwnFindings)
{
    auto db = memory_database();
    auto rows = db.execute("SELECT 1");
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().message, "the statement returned a row where none was expected");

    // Two placeholders but one bound value.
    auto count = db.execute("SELECT ?1, ?2", { std::int64_t { 1 } });
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error().message, "the statement takes 2 parameters but 1 were given");

    auto syntax = db.execute("SELEC 1");
    ASSERT_FALSE(syntax.ok());
    EXPECT_EQ(syntax.error().message, "near \"SELEC\": syntax error");
    EXPECT_EQ(syntax.error().code, SQLITE_ERROR);
}

// --- writers --------------------------------------------------------------------------------------

TEST(QueueRecordsTest, WritersUseFieldOrderAndNullForNone)
{
    // Aggregate order is field order: memo none, attempts 2, last_attempt_at none, status "dead",
    // sha256 none. The quote in the session id checks that strings are escaped.
    SegmentRow segment { "u1", "s\"1", 42, "a", "b", 600, 10, 20, 50, 30, true, false, std::nullopt, 2, std::nullopt,
        "dead", std::nullopt };
    // A negative contract_id, an empty file_path and a set last_attempt_at, each written as given.
    ScreenshotRow screenshot { "p1", -1, "u1", "c", 1, 1920, 1080, "ab", "", 0, 1700000000000, "pending" };

    JsonWriter empty;
    // An empty snapshot still writes both arrays, segments first.
    write_queue_snapshot(empty, QueueSnapshot {});
    EXPECT_EQ(empty.text(), R"({"segments":[],"screenshots":[]})");

    JsonWriter out;
    // The screenshot appears twice so the comma between array elements is checked.
    write_queue_snapshot(out, QueueSnapshot { { segment }, { screenshot, screenshot } });
    std::string screenshot_text = R"({"local_uuid":"p1","contract_id":-1,"segment_local_uuid":"u1","captured_at":"c",)"
                                  R"("monitor_index":1,"width":1920,"height":1080,"sha256":"ab","file_path":"",)"
                                  R"("attempts":0,"last_attempt_at":1700000000000,"status":"pending"})";
    EXPECT_EQ(out.text(),
        R"({"segments":[{"local_uuid":"u1","session_id":"s\"1","contract_id":42,"started_at":"a","ended_at":"b",)"
        R"("duration_seconds":600,"keyboard_count":10,"mouse_count":20,"active_percent":50,"idle_seconds":30,)"
        R"("is_manual":true,"is_low_activity":false,"memo":null,"attempts":2,"last_attempt_at":null,)"
        R"("status":"dead","sha256":null}],"screenshots":[)"
            + screenshot_text + "," + screenshot_text + "]}");
}

} // namespace
} // namespace velkor
