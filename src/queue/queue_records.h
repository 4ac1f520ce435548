#pragma once
// The records that cross the upload queue's boundary: the two enqueue inputs read from a command's
// `payload`, the rows of a snapshot read from the database, and their JSON writers.

#include "base/json_read.h"
#include "platform/result.h"
#include "queue/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkor {

class JsonWriter;

struct EnqueueSegmentInput {
    std::string local_uuid;
    std::string session_id;
    std::int64_t contract_id { 0 };
    std::string started_at;
    std::string ended_at;
    std::int64_t duration_seconds { 0 };
    std::int64_t keyboard_count { 0 };
    std::int64_t mouse_count { 0 };
    std::int64_t active_percent { 0 };
    std::int64_t idle_seconds { 0 };
    bool is_manual { false };
    bool is_low_activity { false };
    std::optional<std::string> memo;
    std::optional<std::string> status;
    std::optional<std::int64_t> attempts;
    std::optional<std::int64_t> last_attempt_at;
    std::optional<std::string> sha256;

    bool operator==(const EnqueueSegmentInput&) const = default;
};

struct EnqueueScreenshotInput {
    std::string local_uuid;
    std::int64_t contract_id { 0 };
    std::string segment_local_uuid;
    std::string captured_at;
    std::int64_t monitor_index { 0 };
    std::int64_t width { 0 };
    std::int64_t height { 0 };
    std::string sha256;
    std::string file_path;
    std::optional<std::string> status;
    std::optional<std::int64_t> attempts;
    std::optional<std::int64_t> last_attempt_at;

    bool operator==(const EnqueueScreenshotInput&) const = default;
};

// The readers of `payload`: json_read::read_record(value, spec) takes the object or the array form.
extern const json_read::RecordSpec<EnqueueSegmentInput, 17> kEnqueueSegmentInputSpec;
extern const json_read::RecordSpec<EnqueueScreenshotInput, 12> kEnqueueScreenshotInputSpec;

Result<EnqueueSegmentInput> read_enqueue_segment_input_object(const nlohmann::json& object);
Result<EnqueueSegmentInput> read_enqueue_segment_input_array(const nlohmann::json& array);
Result<EnqueueScreenshotInput> read_enqueue_screenshot_input_object(const nlohmann::json& object);
Result<EnqueueScreenshotInput> read_enqueue_screenshot_input_array(const nlohmann::json& array);

struct SegmentRow {
    std::string local_uuid;
    std::string session_id;
    std::int64_t contract_id { 0 };
    std::string started_at;
    std::string ended_at;
    std::int64_t duration_seconds { 0 };
    std::int64_t keyboard_count { 0 };
    std::int64_t mouse_count { 0 };
    std::int64_t active_percent { 0 };
    std::int64_t idle_seconds { 0 };
    bool is_manual { false };
    bool is_low_activity { false };
    std::optional<std::string> memo;
    std::int64_t attempts { 0 };
    std::optional<std::int64_t> last_attempt_at;
    std::string status;
    std::optional<std::string> sha256;

    bool operator==(const SegmentRow&) const = default;
};

struct ScreenshotRow {
    std::string local_uuid;
    std::int64_t contract_id { 0 };
    std::string segment_local_uuid;
    std::string captured_at;
    std::int64_t monitor_index { 0 };
    std::int64_t width { 0 };
    std::int64_t height { 0 };
    std::string sha256;
    std::string file_path;
    std::int64_t attempts { 0 };
    std::optional<std::int64_t> last_attempt_at;
    std::string status;

    bool operator==(const ScreenshotRow&) const = default;
};

struct QueueSnapshot {
    std::vector<SegmentRow> segments;
    std::vector<ScreenshotRow> screenshots;
};

// Row mappers over the current row of the snapshot's queries (columns in field order); a value of
// the wrong storage class or text that is not UTF-8 fails the row.
sqlite::Result<SegmentRow> map_segment_row(const sqlite::Statement& row);
sqlite::Result<ScreenshotRow> map_screenshot_row(const sqlite::Statement& row);
// The first column, `file_path`, of a cleanup query row.
sqlite::Result<std::string> map_file_path_row(const sqlite::Statement& row);

void write_last_attempt_at(JsonWriter& out, const std::optional<std::int64_t>& last_attempt_at);
void write_segment_row(JsonWriter& out, const SegmentRow& row);
void write_screenshot_row(JsonWriter& out, const ScreenshotRow& row);
void write_queue_snapshot(JsonWriter& out, const QueueSnapshot& snapshot);

} // namespace velkor
