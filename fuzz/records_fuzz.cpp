// The record readers over any input. Text input is JSON for the two queue payloads and the sign-in
// payload: a record read in one form reads back the same from the other form, and the sign-in address
// made from a payload carries its state intact. Input that starts with a zero byte is one database row
// of chosen storage classes for the snapshot's row mappers, whose verdict is checked column by column.

#include "fuzz_support.h"

#include "base/json_write.h"
#include "queue/queue_records.h"
#include "signin/signin.h"
#include "queue/sqlite.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

using velkor::fuzz::require;
using Json = nlohmann::json;

namespace {

// --- JSON records ------------------------------------------------------------------------------------

template<typename R>
Json field_value(const R& record, const velkor::json_read::Field<R>& field)
{
    // Turns one field of a read record back into JSON by visiting the field's member pointer. An
    // empty optional string or integer becomes JSON null and a present one becomes its value,
    // while every other member converts as it is, so the rebuilt forms in check_record say exactly
    // what the record holds.
    return std::visit(
        [&](auto member) -> Json {
            const auto& value = record.*member;
            using Member = std::remove_cvref_t<decltype(value)>;
            if constexpr (std::is_same_v<Member,
                              std::optional<std::string>> || std::is_same_v<Member, std::optional<std::int64_t>>) {
                // Absence is written as null rather than by dropping the key, so the round trip
                // checks that the reader takes null back as absent.
                return value ? Json(*value) : Json(nullptr);
            } else {
                return Json(value);
            }
        },
        field.member);
}

// Field by field through the record's field table: not every record type has an equality of its own.
template<typename R, std::size_t N>
bool same_record(const R& a, const R& b, const velkor::json_read::RecordSpec<R, N>& spec)
{
    // Compares each member through the same variant visit and stops at the first difference; two
    // empty optionals compare equal, so absent fields match.
    for (const auto& field : spec.fields) {
        if (!std::visit([&](auto member) { return a.*member == b.*member; }, field.member))
            return false;
    }
    return true;
}

template<typename R, std::size_t N>
void check_record(const Json& value, const velkor::json_read::RecordSpec<R, N>& spec)
{
    // Any JSON value may be tried against any spec, so refusal is normal here; the only rule for a
    // refusal is that it carries a non-empty reason.
    auto read = velkor::json_read::read_record(value, spec);
    if (!read) {
        require(!read.error().empty(), "a refused record says why", spec.struct_name);
        return;
    }
    // A read record is rebuilt twice: as an object keyed by field names, and as an array whose
    // positions follow the spec's field order. Both must read back to the same record.
    Json object = Json::object();
    Json array = Json::array();
    for (const auto& field : spec.fields) {
        object[std::string(field.name)] = field_value(*read, field);
        array.push_back(field_value(*read, field));
    }
    auto from_object = velkor::json_read::read_record(object, spec);
    require(from_object && same_record(*from_object, *read, spec), "the object form reads back the same record",
        object.dump());
    auto from_array = velkor::json_read::read_record(array, spec);
    require(
        from_array && same_record(*from_array, *read, spec), "the array form reads back the same record", array.dump());
}

// The authorize address carries the payload's state so that the redirect can bring it back unchanged.
void check_authorize_address(const Json& value)
{
    // Payloads that do not read, and payloads from which no address is built, are skipped; only a
    // built address is checked.
    auto payload = velkor::read_begin_oauth_flow_payload(value);
    if (!payload)
        return;
    constexpr std::string_view kRedirect = "http://127.0.0.1:49152/callback";
    auto url = velkor::build_authorize_url(*payload, kRedirect);
    if (!url)
        return;
    require(velkor::fuzz::starts_with_ignoring_ascii_case(*url, "http://")
            || velkor::fuzz::starts_with_ignoring_ascii_case(*url, "https://"),
        "only web addresses are opened", *url);
    // The query from the first '?' onward is put behind "GET /callback" as a request line, so the
    // listener's own parser must undo whatever escaping the address builder used.
    auto query = url->find('?');
    require(query != std::string::npos, "the address has a query", *url);
    require(url->find(" ") == std::string::npos, "the address has no spaces", *url);
    auto read = velkor::parse_callback_request("GET /callback" + url->substr(query) + " HTTP/1.1\r\n\r\n");
    require(read && read->state == payload->state, "the state reads back from the address", *url);
    // The address must not carry a code or error parameter, or the redirect's results could be
    // mistaken for ones already in the address.
    require(read && !read->code && !read->error, "no other parameter appears", *url);
}

// --- database rows -----------------------------------------------------------------------------------

enum class Column { Text, Integer, Flag, OptionalText, OptionalInteger };

// The storage class each column takes, in the same order as kSegmentNames. check_row deduces one N
// from both arrays, so a count mismatch fails to compile.
constexpr Column kSegmentColumns[] = { Column::Text, Column::Text, Column::Integer, Column::Text, Column::Text,
    Column::Integer, Column::Integer, Column::Integer, Column::Integer, Column::Integer, Column::Flag, Column::Flag,
    Column::OptionalText, Column::Integer, Column::OptionalInteger, Column::Text, Column::OptionalText };
constexpr Column kScreenshotColumns[]
    = { Column::Text, Column::Integer, Column::Text, Column::Text, Column::Integer, Column::Integer, Column::Integer,
          Column::Text, Column::Text, Column::Integer, Column::OptionalInteger, Column::Text };

// One value as SQLite stores it, and the literal that makes it.
struct Cell {
    // Starts as SQLITE_NULL, so the NULL case only has to set its literal.
    int storage { SQLITE_NULL };
    std::int64_t integer { 0 };
    std::string text;
    // The SQL expression that yields exactly this value when selected.
    std::string literal;
};

// Upper-case hex, two digits per byte, for X'...' literals; for example "A;" gives "413B".
std::string hex(std::string_view bytes)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    return out;
}

Cell make_cell(FuzzedDataProvider& input)
{
    Cell cell;
    // Picks one of five storage classes. Floats and blobs are never acceptable to any column kind,
    // so they test only refusal.
    switch (input.ConsumeIntegralInRange(0, 4)) {
    case 0:
        cell.literal = "NULL";
        break;
    case 1: {
        cell.storage = SQLITE_INTEGER;
        cell.integer = input.ConsumeIntegral<std::int64_t>();
        // The literal -9223372036854775808 would be read as a float.
        cell.literal
            = cell.integer == INT64_MIN ? "(-9223372036854775807 - 1)" : "(" + std::to_string(cell.integer) + ")";
        break;
    }
    case 2: {
        cell.storage = SQLITE_FLOAT;
        double number = input.ConsumeFloatingPointInRange(-1e300, 1e300);
        char buffer[64];
        // Seventeen significant digits are enough for the literal to give back the same double.
        std::snprintf(buffer, sizeof buffer, "(%.17e)", number);
        cell.literal = buffer;
        break;
    }
    case 3:
        cell.storage = SQLITE_TEXT;
        cell.text = input.ConsumeRandomLengthString(48);
        // The text goes in as a hex blob cast to TEXT, so quotes and invalid UTF-8 reach the row
        // without any SQL quoting; the raw bytes kept in text let acceptable check the UTF-8.
        cell.literal = "CAST(X'" + hex(cell.text) + "' AS TEXT)";
        break;
    default:
        cell.storage = SQLITE_BLOB;
        // The blob's bytes are not kept, since no column kind accepts a blob.
        cell.literal = "X'" + hex(input.ConsumeRandomLengthString(16)) + "'";
    }
    return cell;
}

// The verdict the mappers must reach for one cell: Text needs valid UTF-8 TEXT, Integer and Flag
// need INTEGER, and the optional kinds also take NULL.
bool acceptable(Column column, const Cell& cell)
{
    switch (column) {
    case Column::Text:
        return cell.storage == SQLITE_TEXT && velkor::fuzz::is_utf8(cell.text);
    case Column::Integer:
    case Column::Flag:
        return cell.storage == SQLITE_INTEGER;
    case Column::OptionalText:
        return cell.storage == SQLITE_NULL || (cell.storage == SQLITE_TEXT && velkor::fuzz::is_utf8(cell.text));
    case Column::OptionalInteger:
        return cell.storage == SQLITE_NULL || cell.storage == SQLITE_INTEGER;
    }
    return false;
}

// What the row's JSON must hold for the cell.
Json expected_json(Column column, const Cell& cell)
{
    // NULL only gets this far in an optional column, since a NULL in a required column makes the
    // whole row refused.
    if (cell.storage == SQLITE_NULL)
        return nullptr;
    // A flag is any non-zero integer, so 5 gives true and 0 gives false.
    if (column == Column::Flag)
        return cell.integer != 0;
    if (cell.storage == SQLITE_INTEGER)
        return cell.integer;
    return cell.text;
}

template<typename Row, std::size_t N, typename Map, typename Write>
void check_row(
    FuzzedDataProvider& input, const Column (&columns)[N], const char* const (&names)[N], Map map, Write write)
{
    // One in-memory connection is opened on the first call and kept for every later run; it only
    // evaluates literals and holds no tables.
    static auto connection = velkor::sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    require(connection.ok(), "an in-memory database opens");

    std::vector<Cell> cells;
    std::string sql = "SELECT ";
    bool all_acceptable = true;
    for (std::size_t k = 0; k < N; ++k) {
        cells.push_back(make_cell(input));
        // make_cell runs before the && test, so every column takes its input even after one cell
        // has already made the row unacceptable.
        all_acceptable = all_acceptable && acceptable(columns[k], cells.back());
        // Builds one row from literals, for example "SELECT NULL AS local_uuid, (5) AS
        // session_id", with no FROM clause.
        sql += (k ? ", " : "") + cells.back().literal + " AS " + names[k];
    }
    auto statement = velkor::sqlite::Statement::prepare(*connection, sql);
    require(statement.ok(), "the row's query prepares", sql);
    auto step = statement->step();
    require(step && *step == velkor::sqlite::Statement::Step::Row, "the row's query gives a row", sql);

    auto row = map(*statement);
    // The mapper must refuse exactly when some cell has the wrong storage class, and accept
    // whenever all of them fit.
    require(row.ok() == all_acceptable, "a row maps exactly when every column has its storage class", sql);
    if (!row)
        return;
    velkor::JsonWriter writer;
    write(writer, *row);
    // Parsed without exceptions; text that is not JSON comes back discarded and fails the
    // is_object check.
    Json written = Json::parse(writer.text(), nullptr, false);
    // The size check rules out extra keys as well as missing ones.
    require(written.is_object() && written.size() == N, "the row writes as a JSON object of its fields", writer.text());
    for (std::size_t k = 0; k < N; ++k) {
        require(written.contains(names[k]) && written[names[k]] == expected_json(columns[k], cells[k]),
            "the written field holds the column's value", std::string(names[k]) + " in " + writer.text());
    }
}

// Used both as the column aliases in the query and as the keys the written JSON must hold, in the
// order of kSegmentColumns.
constexpr const char* kSegmentNames[] = { "local_uuid", "session_id", "contract_id", "started_at", "ended_at",
    "duration_seconds", "keyboard_count", "mouse_count", "active_percent", "idle_seconds", "is_manual",
    "is_low_activity", "memo", "attempts", "last_attempt_at", "status", "sha256" };
constexpr const char* kScreenshotNames[] = { "local_uuid", "contract_id", "segment_local_uuid", "captured_at",
    "monitor_index", "width", "height", "sha256", "file_path", "attempts", "last_attempt_at", "status" };

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A leading zero byte selects the database-row check. The next bool chooses the segment or the
    // screenshot mapper, and the rest of the input fills the cells.
    if (size > 0 && data[0] == 0) {
        FuzzedDataProvider input(data + 1, size - 1);
        if (input.ConsumeBool()) {
            check_row<velkor::SegmentRow>(
                input, kSegmentColumns, kSegmentNames, velkor::map_segment_row, velkor::write_segment_row);
        } else {
            check_row<velkor::ScreenshotRow>(
                input, kScreenshotColumns, kScreenshotNames, velkor::map_screenshot_row, velkor::write_screenshot_row);
        }
        return 0;
    }
    // Any other input is parsed as JSON without exceptions. One value is tried against all three
    // specs and the address check, since each may take or refuse it independently.
    Json value = Json::parse(data, data + size, nullptr, false);
    if (value.is_discarded())
        return 0;
    check_record(value, velkor::kEnqueueSegmentInputSpec);
    check_record(value, velkor::kEnqueueScreenshotInputSpec);
    check_record(value, velkor::kBeginOAuthFlowPayloadSpec);
    check_authorize_address(value);
    return 0;
}
