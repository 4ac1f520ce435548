/*
 * Tests the SQLite-backed queue opened by open_queue on an application data folder: creating and
 * migrating the schema, status changes, snapshot contents and order, time-based cleanup, deleting
 * capture files only inside the captures folder and only when no waiting row still names them, and
 * failure states. QueueTest gives each test a fresh temporary profile, a clock the test can
 * replace, and a second raw connection to the same file to read rows behind the queue's back. The
 * last tests run a child writer process to check that a hard kill loses no acknowledged row and
 * that a held write lock ends in an error after the busy timeout.
 */
#include "queue/queue.h"
#include "capture/capture.h"
#include "queue/sqlite.h"
#include "base/utf8.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>

namespace velkor {
namespace {

namespace fs = std::filesystem;
// The fixed clock reading in milliseconds; kHour is 60 minutes of milliseconds, 60 × 60'000.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kHour = 3'600'000;

// Required fields only; status, attempts, last_attempt_at, memo and sha256 stay unset so the
// queue's defaults apply.
EnqueueSegmentInput segment(const std::string& uuid)
{
    EnqueueSegmentInput input;
    input.local_uuid = uuid;
    input.session_id = "s-" + uuid;
    input.contract_id = 42;
    input.started_at = "2024-03-01T10:00:00.000Z";
    input.ended_at = "2024-03-01T10:10:00.000Z";
    input.duration_seconds = 600;
    input.keyboard_count = 10;
    input.mouse_count = 20;
    input.active_percent = 50;
    input.idle_seconds = 30;
    return input;
}

// An empty file_path is the default, a row that names no capture file.
EnqueueScreenshotInput screenshot(const std::string& uuid, const std::string& file_path = "")
{
    EnqueueScreenshotInput input;
    input.local_uuid = uuid;
    input.contract_id = 42;
    input.segment_local_uuid = "seg";
    input.captured_at = "2024-03-01T10:05:00.000Z";
    input.width = 1920;
    input.height = 1080;
    input.sha256 = "ab";
    input.file_path = file_path;
    return input;
}

std::string read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// What the tests read behind the queue's back: a second connection to the same file.
struct RawRow {
    std::string status;
    std::int64_t attempts;
    std::optional<std::int64_t> last_attempt_at;
};

class QueueTest : public ::testing::Test {
protected:
    // Two levels below the temporary folder, so the first open has to create the folders itself.
    fs::path data_dir() const { return m_temp / "profile" / "data"; }
    fs::path database() const { return data_dir() / "queue.db"; }
    AppHandle app() const { return AppHandle(data_dir()); }

    std::shared_ptr<QueueHandle> open()
    {
        // The lambda reads m_clock on every call, so a test that replaces m_clock changes what the
        // queue sees.
        auto queue = open_queue(app(), [this] { return m_clock(); });
        EXPECT_TRUE(queue.ok()) << queue.error().display_text();
        // A null pointer on failure lets ASSERT_TRUE(queue) end the test.
        return queue ? *queue : nullptr;
    }

    sqlite::Connection raw_connection() const
    {
        auto connection
            = sqlite::Connection::open(path_to_utf8(database()), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        EXPECT_TRUE(connection.ok());
        return std::move(connection).value();
    }

    // The table name is pasted into the SQL; no matching row gives nullopt, which tests use to
    // show a row is gone.
    std::optional<RawRow> raw_row(const std::string& table, const std::string& uuid) const
    {
        auto db = raw_connection();
        auto statement = sqlite::Statement::prepare(
            db, "SELECT status, attempts, last_attempt_at FROM " + table + " WHERE local_uuid=?1");
        EXPECT_TRUE(statement.ok() && statement->bind_all({ uuid }).ok());
        auto step = statement->step();
        if (!step.ok() || *step == sqlite::Statement::Step::Done)
            return std::nullopt;
        return RawRow { *statement->column_text(0), *statement->column_integer(1),
            *statement->column_optional_integer(2) };
    }

    // A capture file inside the application data folder, as the capture commands write them.
    std::string capture_file(const std::string& name)
    {
        // The file holds fixed bytes; only its existence is checked later.
        fs::create_directories(data_dir() / "captures");
        auto path = data_dir() / "captures" / name;
        write_bytes(path, "sealed");
        return path_to_utf8(path);
    }

    // Lists every segment the snapshot returns, in snapshot order.
    std::vector<std::string> pending_segment_uuids(QueueHandle& queue)
    {
        auto snapshot = queue.snapshot();
        EXPECT_TRUE(snapshot.ok());
        std::vector<std::string> uuids;
        for (const auto& row : snapshot->segments)
            uuids.push_back(row.local_uuid);
        return uuids;
    }

    // Each operation, those that mark acting on `existing`; a new record would be "y".
    static void expect_every_operation_fails(QueueHandle& queue, const std::string& existing, const std::string& text)
    {
        // error() is read without checking ok(), so each operation must fail, and all with the
        // same text.
        EXPECT_EQ(queue.snapshot().error().display_text(), text);
        EXPECT_EQ(queue.enqueue_segment(segment("y")).error().display_text(), text);
        EXPECT_EQ(queue.enqueue_screenshot(screenshot("y")).error().display_text(), text);
        EXPECT_EQ(queue.mark_attempt("segment", existing, false).error().display_text(), text);
        EXPECT_EQ(queue.mark_uploaded("segment", existing).error().display_text(), text);
        EXPECT_EQ(queue.cleanup(60).error().display_text(), text);
    }

    testing::TempDir m_temp;
    // Defaults to the fixed time; tests needing another clock replace it before calling open().
    std::function<std::int64_t()> m_clock = [] { return kNow; };
};

// --- opening --------------------------------------------------------------------------------------

TEST_F(QueueTest, FirstOpenCreatesFolderAndSchemaAndReopeningKeepsRows)
{
    auto queue = open();
    ASSERT_TRUE(queue);
    EXPECT_TRUE(fs::is_regular_file(database()));
    ASSERT_TRUE(queue->enqueue_segment(segment("a")).ok());
    // The write-ahead journal exists once a row has been written.
    EXPECT_TRUE(fs::exists(data_dir() / "queue.db-wal"));

    auto db = raw_connection();
    // Internal sqlite_ names are left out, among them the sequence table AUTOINCREMENT creates, so
    // only the queue's two tables and four indexes are listed.
    auto schema = sqlite::Statement::prepare(db,
        "SELECT group_concat(name, ' ') FROM "
        "(SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name)");
    ASSERT_TRUE(schema.ok() && schema->step().ok());
    EXPECT_EQ(*schema->column_text(0),
        "idx_screenshots_attempt idx_screenshots_status idx_segments_attempt idx_segments_status screenshots segments");
    auto mode = sqlite::Statement::prepare(db, "PRAGMA journal_mode");
    ASSERT_TRUE(mode.ok() && mode->step().ok());
    EXPECT_EQ(*mode->column_text(0), "wal");

    // Releasing the handle before reopening shows the row lives in the file, not in the first
    // handle.
    queue.reset();
    auto reopened = open();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(pending_segment_uuids(*reopened), std::vector<std::string> { "a" });
}

TEST_F(QueueTest, MigrationAddsMemoToAnOlderFile)
{
    // Builds the older segments table without memo; the inner block closes the raw connection
    // before the queue opens the file.
    fs::create_directories(data_dir());
    {
        auto db = raw_connection();
        ASSERT_TRUE(db.execute_batch(R"(
            CREATE TABLE segments (id INTEGER PRIMARY KEY AUTOINCREMENT, local_uuid TEXT UNIQUE,
                session_id TEXT NOT NULL, contract_id INTEGER NOT NULL, started_at TEXT NOT NULL,
                ended_at TEXT NOT NULL, duration_seconds INTEGER NOT NULL, keyboard_count INTEGER NOT NULL,
                mouse_count INTEGER NOT NULL, active_percent INTEGER NOT NULL, idle_seconds INTEGER NOT NULL,
                is_manual INTEGER NOT NULL DEFAULT 0, is_low_activity INTEGER NOT NULL DEFAULT 0,
                attempts INTEGER NOT NULL DEFAULT 0, last_attempt_at INTEGER,
                status TEXT NOT NULL DEFAULT 'pending', sha256 TEXT);
            INSERT INTO segments (local_uuid, session_id, contract_id, started_at, ended_at, duration_seconds,
                keyboard_count, mouse_count, active_percent, idle_seconds)
                VALUES ('old', 's', 1, 'a', 'b', 1, 2, 3, 4, 5);
        )")
                        .ok());
    }
    // Opening adds the memo column; the older row reads it as null.
    auto queue = open();
    ASSERT_TRUE(queue);
    auto input = segment("new");
    input.memo = "task";
    ASSERT_TRUE(queue->enqueue_segment(input).ok());
    auto snapshot = queue->snapshot();
    ASSERT_TRUE(snapshot.ok()) << snapshot.error().display_text();
    ASSERT_EQ(snapshot->segments.size(), 2u);
    // Snapshot order is insertion order, so the older row comes first.
    EXPECT_EQ(snapshot->segments[0].local_uuid, "old");
    EXPECT_EQ(snapshot->segments[0].memo, std::nullopt);
    EXPECT_EQ(snapshot->segments[1].memo, "task");
}

TEST(QueueMigrationTest, DuplicateColumnTestIgnoresCase)
{
    // Matching ignores case, but "duplicate column" must appear with one space; empty text never
    // matches.
    const std::pair<const char*, bool> cases[] = {
        { "duplicate column name: memo", true },
        { "DUPLICATE COLUMN name: memo", true },
        { "Duplicate Column", true },
        { "duplicate  column name: memo", false },
        { "no such table: segments", false },
        { "", false },
    };
    for (const auto& [text, tolerated] : cases)
        EXPECT_EQ(is_duplicate_column_failure(text), tolerated) << text;
}

TEST_F(QueueTest, FileThatIsNoDatabaseFailsOpeningAndStaysUntouched)
{
    // The third content starts with the SQLite header text followed by zeros, which still does not
    // pass as a database.
    const std::string contents[] = {
        "this is a text file, not a database", std::string(4096, '\x5a'),
        "SQLite format 3" + std::string(200, '\0'), // the magic alone does not make a database
    };
    fs::create_directories(data_dir());
    for (const auto& bytes : contents) {
        write_bytes(database(), bytes);
        auto queue = open_queue(app());
        ASSERT_FALSE(queue.ok());
        EXPECT_EQ(queue.error().display_text(), "db error: file is not a database");
        // The refused file keeps its exact bytes: opening neither repairs nor overwrites it.
        EXPECT_EQ(read_bytes(database()), bytes);
    }
}

TEST_F(QueueTest, OpeningFailuresNameTheirKind)
{
    // A default AppHandle has no folder; only the start of the message is fixed, by rfind at
    // position 0.
    auto no_folder = open_queue(AppHandle());
    ASSERT_FALSE(no_folder.ok());
    EXPECT_EQ(no_folder.error().display_text().rfind("io error: unknown path", 0), 0u);

    // A file stands where the profile folder should be, so creating the data folder fails with the
    // system's "Not a directory" error.
    write_bytes(m_temp / "profile", "a file where the folder should be");
    auto blocked = open_queue(app());
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().display_text(), "io error: Not a directory (os error 20)");

#ifndef _WIN32
    // Windows names are UTF-16; one with an unpaired surrogate cannot be created under Wine.
    auto not_utf8 = open_queue(AppHandle(m_temp / "bad\xff"));
    ASSERT_FALSE(not_utf8.ok());
    EXPECT_EQ(not_utf8.error().display_text(), "db error: the database path is not valid UTF-8");
#endif
}

// --- operations -----------------------------------------------------------------------------------

struct TransitionCase {
    const char* name;
    // nullopt enqueues without a status, so the stored default "pending" applies.
    std::optional<std::string> enqueued_status;
    std::function<Result<void, QueueError>(QueueHandle&, const std::string& kind)> event;
    std::string status;
    std::int64_t attempts;
    std::optional<std::int64_t> last_attempt_at;
};

TEST_F(QueueTest, StatusTransitionsOfBothTables)
{
    auto attempt = [](bool dead) {
        return [dead](QueueHandle& queue, const std::string& kind) { return queue.mark_attempt(kind, "x", dead); };
    };
    auto uploaded = [](QueueHandle& queue, const std::string& kind) { return queue.mark_uploaded(kind, "x"); };
    // Changes nothing, so the row read back shows what enqueue itself stored.
    auto nothing = [](QueueHandle&, const std::string&) { return Result<void, QueueError>(); };

    // mark_attempt adds one to attempts and stamps the clock; with dead it sets "dead", otherwise
    // "pending" whatever the status was. mark_uploaded stamps the clock and keeps attempts.
    // Enqueue stores any status text verbatim.
    const TransitionCase cases[] = {
        { "enqueue without status", std::nullopt, nothing, "pending", 3, 5 },
        { "enqueue with any status", "odd", nothing, "odd", 3, 5 },
        { "pending, attempt", "pending", attempt(false), "pending", 4, kNow },
        { "pending, attempt dead", "pending", attempt(true), "dead", 4, kNow },
        { "uploaded, attempt", "uploaded", attempt(false), "pending", 4, kNow },
        { "dead, attempt", "dead", attempt(false), "pending", 4, kNow },
        { "pending, uploaded", "pending", uploaded, "uploaded", 3, kNow },
        { "dead, uploaded", "dead", uploaded, "uploaded", 3, kNow },
    };
    auto queue = open();
    ASSERT_TRUE(queue);
    // Each case reuses uuid "x"; a repeat enqueue replaces the row's values, so every case starts
    // from attempts 3 and last attempt 5.
    for (const std::string kind : { "segment", "screenshot" }) {
        for (const auto& c : cases) {
            SCOPED_TRACE(kind + ": " + c.name);
            if (kind == "segment") {
                auto input = segment("x");
                input.status = c.enqueued_status;
                input.attempts = 3;
                input.last_attempt_at = 5;
                ASSERT_TRUE(queue->enqueue_segment(input).ok());
            } else {
                auto input = screenshot("x");
                input.status = c.enqueued_status;
                input.attempts = 3;
                input.last_attempt_at = 5;
                ASSERT_TRUE(queue->enqueue_screenshot(input).ok());
            }
            ASSERT_TRUE(c.event(*queue, kind).ok());
            auto row = raw_row(kind == "segment" ? "segments" : "screenshots", "x");
            ASSERT_TRUE(row);
            EXPECT_EQ(row->status, c.status);
            EXPECT_EQ(row->attempts, c.attempts);
            EXPECT_EQ(row->last_attempt_at, c.last_attempt_at);
        }
    }
}

TEST_F(QueueTest, RepeatEnqueueReplacesValuesAndKeepsThePlace)
{
    auto queue = open();
    ASSERT_TRUE(queue);
    for (const char* uuid : { "a", "b", "c" })
        ASSERT_TRUE(queue->enqueue_segment(segment(uuid)).ok());
    // Two dead attempts leave "a" at attempts 2, status "dead" and a stamped time, all of which
    // the replacement must reset.
    ASSERT_TRUE(queue->mark_attempt("segment", "a", true).ok());
    ASSERT_TRUE(queue->mark_attempt("segment", "a", true).ok());

    auto replacement = segment("a");
    replacement.contract_id = 99;
    replacement.sha256 = "digest";
    // The replacement leaves status, attempts and last_attempt_at unset, so they go back to the
    // defaults instead of keeping the old values.
    ASSERT_TRUE(queue->enqueue_segment(replacement).ok());

    auto snapshot = queue->snapshot();
    ASSERT_TRUE(snapshot.ok());
    // "a" stays first: the repeat enqueue updates the row in place rather than moving it to the
    // end, which the [0] below relies on.
    ASSERT_EQ(pending_segment_uuids(*queue), (std::vector<std::string> { "a", "b", "c" }));
    const SegmentRow& row = snapshot->segments[0];
    EXPECT_EQ(row.contract_id, 99);
    EXPECT_EQ(row.sha256, "digest");
    EXPECT_EQ(row.attempts, 0);
    EXPECT_EQ(row.status, "pending");
    EXPECT_EQ(row.last_attempt_at, std::nullopt);
}

// The snapshot shows only pending and dead rows; "uploaded" and any other status are left out, and
// the rest keep insertion order.
TEST_F(QueueTest, SnapshotListsPendingAndDeadInInsertionOrder)
{
    auto queue = open();
    ASSERT_TRUE(queue);
    auto empty = queue->snapshot();
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->segments.empty() && empty->screenshots.empty());

    const std::pair<const char*, std::optional<std::string>> rows[]
        = { { "1", std::nullopt }, { "2", "dead" }, { "3", "uploaded" }, { "4", "other" }, { "5", "pending" } };
    for (const auto& [uuid, status] : rows) {
        auto input = screenshot(uuid);
        input.status = status;
        ASSERT_TRUE(queue->enqueue_screenshot(input).ok());
    }
    auto snapshot = queue->snapshot();
    ASSERT_TRUE(snapshot.ok());
    std::vector<std::string> listed;
    for (const auto& row : snapshot->screenshots)
        listed.push_back(row.local_uuid + ":" + row.status);
    EXPECT_EQ(listed, (std::vector<std::string> { "1:pending", "2:dead", "5:pending" }));
    // monitor_index, attempts, last_attempt_at and status come back as the defaults, since the
    // input never set them.
    EXPECT_EQ(snapshot->screenshots[0],
        (ScreenshotRow {
            "1", 42, "seg", "2024-03-01T10:05:00.000Z", 0, 1920, 1080, "ab", "", 0, std::nullopt, "pending" }));
}

TEST_F(QueueTest, SnapshotFailsAsAWholeOnAnUnreadableRow)
{
    auto queue = open();
    ASSERT_TRUE(queue);
    ASSERT_TRUE(queue->enqueue_segment(segment("a")).ok());
    // The column's INTEGER affinity cannot convert 'abc', so it is stored as TEXT and the mapper
    // refuses it.
    ASSERT_TRUE(raw_connection().execute("UPDATE segments SET contract_id='abc'").ok());
    auto snapshot = queue->snapshot();
    ASSERT_FALSE(snapshot.ok());
    EXPECT_EQ(
        snapshot.error().display_text(), "db error: column 2 (contract_id) holds TEXT where INTEGER was expected");
}

struct CleanupCase {
    const char* name;
    std::int64_t retention_minutes;
    std::optional<std::int64_t> last_attempt_at;
    std::string status;
    bool purged;
};

// Cleanup purges uploaded and dead rows whose last attempt, null counting as 0, is strictly before
// now minus the retention, or is after now. With retention 60 the cutoff is 1'700'000'000'000 −
// 3'600'000 = 1'699'996'400'000. Retention −1 puts the cutoff at kNow + 60'000, so kNow + 59'999
// is purged.
TEST_F(QueueTest, CleanupPurgesFinishedRowsStrictlyBeforeTheCutoff)
{
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const CleanupCase cases[] = {
        { "on the cutoff", 60, kNow - kHour, "uploaded", false },
        { "just before the cutoff", 60, kNow - kHour - 1, "uploaded", true },
        { "just after the cutoff", 60, kNow - kHour + 1, "dead", false },
        { "dead before the cutoff", 60, kNow - kHour - 1, "dead", true },
        { "pending, however old", 60, 0, "pending", false },
        { "other status, however old", 60, 0, "other", false },
        { "no last attempt counts as 0", 60, std::nullopt, "uploaded", true },
        { "retention 0, just before now", 0, kNow - 1, "uploaded", true },
        { "retention 0, at now", 0, kNow, "dead", false },
        { "negative retention reaches ahead", -1, kNow + 59'999, "uploaded", true },
        // A last attempt after now (the clock was set back) counts as long past, whatever the retention.
        { "uploaded, last attempt just after now", 60, kNow + 1, "uploaded", true },
        { "dead, last attempt hours ahead", 60, kNow + 5 * kHour, "dead", true },
        { "pending, last attempt ahead", 60, kNow + kHour, "pending", false },
        { "last attempt at now is not ahead", 60, kNow, "uploaded", false },
        { "huge retention purges nothing", kMax, kMin + 1, "uploaded", false },
        { "retention whose product leaves 64 bits", kMax / 60'000 + 1, 0, "dead", false },
        { "hugely negative retention purges all", kMin, kMax - 1, "dead", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case keeps rows and files from carrying over; the clock is fixed at
        // kNow.
        testing::TempDir folder;
        AppHandle app(folder.path());
        auto queue = open_queue(app, [] { return kNow; });
        ASSERT_TRUE(queue.ok());
        fs::create_directories(folder / "captures");
        auto file = path_to_utf8(folder.path() / "captures" / "capture-ab-0.bin");
        write_bytes(path_from_utf8(file), "sealed");

        auto shot = screenshot("shot", file);
        auto seg = segment("seg");
        // Both tables get the same status and time, so one expectation covers both.
        shot.status = seg.status = c.status;
        shot.last_attempt_at = seg.last_attempt_at = c.last_attempt_at;
        ASSERT_TRUE((*queue)->enqueue_screenshot(shot).ok());
        ASSERT_TRUE((*queue)->enqueue_segment(seg).ok());

        ASSERT_TRUE((*queue)->cleanup(c.retention_minutes).ok());
        auto db = sqlite::Connection::open(path_to_utf8(folder / "queue.db"), SQLITE_OPEN_READONLY);
        auto count = sqlite::Statement::prepare(
            *db, "SELECT (SELECT count(*) FROM segments) || (SELECT count(*) FROM screenshots)");
        ASSERT_TRUE(count.ok() && count->step().ok());
        EXPECT_EQ(*count->column_text(0), c.purged ? "00" : "11");
        // The capture file goes exactly when its row is purged.
        EXPECT_EQ(fs::exists(path_from_utf8(file)), !c.purged);
    }
}

TEST(QueueCutoffTest, CutoffSaturatesInsteadOfOverflowing)
{
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // The cutoff is now minus minutes × 60'000, clamped to the 64-bit range: kMax minutes gives
    // the minimum and kMin gives the maximum.
    EXPECT_EQ(cleanup_cutoff(kNow, 60), kNow - kHour);
    EXPECT_EQ(cleanup_cutoff(kNow, kMax), kMin);
    EXPECT_EQ(cleanup_cutoff(kNow, kMin), kMax);
    // kMin / 60'000 minutes still fits after multiplying, so the result is exact, not clamped.
    EXPECT_EQ(cleanup_cutoff(0, kMin / 60'000), -(kMin / 60'000) * 60'000); // exact while in range
}

// mark_uploaded deletes the row's file only when it lies in the captures folder, and marks the row
// uploaded even when it deletes nothing: a missing file, an empty path, a path outside, or the
// queue's own files.
TEST_F(QueueTest, MarkUploadedDeletesTheCaptureFileAndMarksRegardless)
{
    auto queue = open();
    ASSERT_TRUE(queue);
    auto kept = capture_file("capture-kept-0.bin");
    auto sent = capture_file("capture-sent-0.bin");
    const std::pair<std::string, std::string> rows[] = {
        { "sent", sent },
        { "kept", kept },
        { "gone", path_to_utf8(data_dir() / "captures" / "capture-gone-0.bin") },
        { "placeholder", "" },
        { "outside", path_to_utf8(m_temp / "elsewhere.bin") },
        // Beside the captures: the queue's own database and journal.
        { "queue", path_to_utf8(database()) },
        { "journal", path_to_utf8(data_dir() / "queue.db-wal") },
    };
    write_bytes(m_temp / "elsewhere.bin", "not ours");
    for (const auto& [uuid, path] : rows)
        ASSERT_TRUE(queue->enqueue_screenshot(screenshot(uuid, path)).ok());

    // "nobody" has no row, yet marking it still succeeds; its row is not read back.
    for (const char* uuid : { "sent", "gone", "placeholder", "outside", "queue", "journal", "nobody" }) {
        SCOPED_TRACE(uuid);
        ASSERT_TRUE(queue->mark_uploaded("screenshot", uuid).ok());
        if (std::string(uuid) != "nobody") {
            EXPECT_EQ(raw_row("screenshots", uuid)->status, "uploaded");
        }
    }
    EXPECT_FALSE(fs::exists(path_from_utf8(sent)));
    EXPECT_TRUE(fs::exists(path_from_utf8(kept)));
    // The path guard refuses these: the queue goes on in its own file.
    EXPECT_TRUE(fs::exists(m_temp / "elsewhere.bin"));
    EXPECT_TRUE(fs::exists(database()));
    EXPECT_TRUE(fs::exists(data_dir() / "queue.db-wal"));
    // Only the row named by each call changes; "kept" was never marked.
    EXPECT_EQ(raw_row("screenshots", "kept")->status, "pending");
}

// Identical captures on one display share a file name: the file stays while another row naming it waits.
struct SharedFileCase {
    const char* name;
    const char* other_status; // the other row naming the same file; nullptr: none
    std::int64_t other_last_attempt_at;
    bool kept;
};

TEST_F(QueueTest, ASharedCaptureFileStaysWhileAnotherRowNamingItWaits)
{
    // A pending or dead row naming the file keeps it, however long untried; an uploaded row or
    // another status does not.
    const SharedFileCase cases[] = {
        { "no other row", nullptr, 0, false },
        { "another pending row", "pending", kNow, true },
        { "another pending row, long untried", "pending", 0, true },
        { "another dead row", "dead", kNow, true },
        { "another uploaded row", "uploaded", kNow, false },
        { "another row of another status", "other", kNow, false },
    };
    // Each road that deletes a capture file: the row "this", which names the file, marked uploaded or
    // purged, or the deletion command.
    enum class Road { MarkUploaded, Cleanup, DeleteCommand };
    for (Road road : { Road::MarkUploaded, Road::Cleanup, Road::DeleteCommand }) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " / road " + std::to_string(static_cast<int>(road)));
            testing::TempDir folder;
            AppHandle app(folder.path());
            auto opened = open_queue(app, [] { return kNow; });
            ASSERT_TRUE(opened.ok());
            auto& queue = **opened;
            fs::create_directories(folder / "captures");
            auto file = path_to_utf8(folder.path() / "captures" / "capture-ab-0.bin");
            write_bytes(path_from_utf8(file), "sealed");

            auto mine = screenshot("this", file);
            // An upload two hours ago puts "this" before the 60-minute cutoff; the other row, last
            // tried at kNow, is not purged, so only its status decides.
            if (road == Road::Cleanup) {
                mine.status = "uploaded";
                mine.last_attempt_at = kNow - 2 * kHour;
            }
            // The deletion command is given a path that no row of its own names.
            if (road != Road::DeleteCommand) {
                ASSERT_TRUE(queue.enqueue_screenshot(mine).ok());
            }
            if (c.other_status) {
                auto other = screenshot("other", file);
                other.status = c.other_status;
                other.last_attempt_at = c.other_last_attempt_at;
                ASSERT_TRUE(queue.enqueue_screenshot(other).ok());
            }

            // Records whether unless_file_named ran its callback, which must happen only when no
            // waiting row names the file.
            bool ran = false;
            switch (road) {
            case Road::MarkUploaded:
                ASSERT_TRUE(queue.mark_uploaded("screenshot", "this").ok());
                break;
            case Road::Cleanup:
                ASSERT_TRUE(queue.cleanup(60).ok());
                break;
            case Road::DeleteCommand:
                ASSERT_TRUE(queue
                                .unless_file_named(file,
                                    [&] {
                                        ran = true;
                                        // The result is dropped; the existence check below decides
                                        // the case.
                                        static_cast<void>(delete_capture_file(app, file));
                                    })
                                .ok());
                EXPECT_EQ(ran, !c.kept);
                break;
            }
            EXPECT_EQ(fs::exists(path_from_utf8(file)), c.kept);
        }
    }
}

TEST_F(QueueTest, ACleanupPurgingEveryRowOfASharedFileDeletesIt)
{
    auto queue = open();
    ASSERT_TRUE(queue);
    auto file = capture_file("capture-ab-0.bin");
    // Both rows are past the cutoff, so one cleanup purges both and no waiting row is left to keep
    // the file.
    for (const auto& [uuid, status] : { std::pair { "a", "uploaded" }, std::pair { "b", "dead" } }) {
        auto row = screenshot(uuid, file);
        row.status = status;
        row.last_attempt_at = kNow - 2 * kHour;
        ASSERT_TRUE(queue->enqueue_screenshot(row).ok());
    }
    ASSERT_TRUE(queue->cleanup(60).ok());
    EXPECT_FALSE(fs::exists(path_from_utf8(file)));
    EXPECT_FALSE(raw_row("screenshots", "a") || raw_row("screenshots", "b"));
}

TEST_F(QueueTest, UnknownKindFailsBothMarksAndTouchesNothing)
{
    auto queue = open();
    ASSERT_TRUE(queue);
    ASSERT_TRUE(queue->enqueue_segment(segment("x")).ok());
    ASSERT_TRUE(queue->enqueue_screenshot(screenshot("x")).ok());
    // The kind must match "segment" or "screenshot" exactly; capitals, plurals and empty text are
    // refused.
    for (const char* kind : { "Segment", "screenshots", "" }) {
        SCOPED_TRACE(kind);
        std::string expected
            = std::string("db error: unknown queue kind \"") + kind + "\": expected \"segment\" or \"screenshot\"";
        auto attempt = queue->mark_attempt(kind, "x", true);
        auto uploaded = queue->mark_uploaded(kind, "x");
        ASSERT_FALSE(attempt.ok() || uploaded.ok());
        EXPECT_EQ(attempt.error().display_text(), expected);
        EXPECT_EQ(uploaded.error().display_text(), expected);
    }
    for (const char* table : { "segments", "screenshots" }) {
        auto row = raw_row(table, "x");
        // Even the dead mark left both rows untouched.
        EXPECT_EQ(row->status, "pending");
        EXPECT_EQ(row->attempts, 0);
    }
}

TEST_F(QueueTest, AnOperationAbandonedByAnExceptionPoisonsTheLock)
{
    bool throw_once = true;
    // Throws on the first reading only. Opening and enqueuing succeed while it is armed, so the
    // throw comes inside mark_attempt.
    m_clock = [&throw_once] {
        if (std::exchange(throw_once, false))
            throw std::runtime_error("clock unavailable");
        return kNow;
    };
    auto queue = open();
    ASSERT_TRUE(queue);
    ASSERT_TRUE(queue->enqueue_segment(segment("x")).ok());

    auto abandoned = queue->mark_attempt("segment", "x", false);
    ASSERT_FALSE(abandoned.ok());
    EXPECT_EQ(abandoned.error().display_text(), "db error: the queue operation failed unexpectedly: clock unavailable");

    // After the abandoned operation, every operation fails, reads included, and nothing is
    // written.
    expect_every_operation_fails(*queue, "x", "db error: poisoned lock: another task failed inside");
    // The abandoned mark did not raise attempts, and the refused enqueue of "y" stored nothing.
    EXPECT_EQ(raw_row("segments", "x")->attempts, 0);
    EXPECT_FALSE(raw_row("segments", "y"));
}

// The program closes the queue on its way out: the journal is folded into the file, and nothing runs after.
TEST_F(QueueTest, ClosingFoldsTheJournalInAndRefusesEveryLaterOperation)
{
    auto queue = open();
    ASSERT_TRUE(queue);
    ASSERT_TRUE(queue->enqueue_segment(segment("kept")).ok());
    ASSERT_TRUE(fs::exists(data_dir() / "queue.db-wal"));

    // Closing folds the journal into the file, so the -wal file is gone; a second close is
    // harmless.
    queue->close();
    EXPECT_FALSE(fs::exists(data_dir() / "queue.db-wal"));
    expect_every_operation_fails(*queue, "kept", "db error: the queue is closed");
    queue->close();

    auto reopened = open();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(pending_segment_uuids(*reopened), std::vector<std::string> { "kept" });
}

// --- reliability across processes -----------------------------------------------------------------

// A child running tests/tools/queue_writer_main.cpp, with pipes on its standard input and output.
class Writer : public testing::ChildProcess {
public:
    explicit Writer(std::vector<std::string> args)
        : ChildProcess(with_program(std::move(args)))
    {
    }

private:
    static std::vector<std::string> with_program(std::vector<std::string> args)
    {
        // The writer program's path, from VELKOR_QUEUE_WRITER, goes first as the program to run.
        args.insert(args.begin(), VELKOR_QUEUE_WRITER);
        return args;
    }
};

TEST_F(QueueTest, ChildKilledMidEnqueueLosesNothingAcknowledged)
{
    std::random_device seed_source;
    // The seed is traced so a failing run can be repeated.
    unsigned seed = seed_source();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    std::set<std::string> acknowledged;
    for (int round = 0; round < 3; ++round) {
        // The prefix keeps uuids of different rounds apart; each line the child writes is a uuid
        // it acknowledged.
        std::string prefix = "r" + std::to_string(round) + "-";
        Writer writer({ "enqueue", path_to_utf8(data_dir()), prefix });
        // The kill lands after 1 to 400 acknowledgements; lines read past it were written before
        // the kill.
        long kill_after = std::uniform_int_distribution<long>(1, 400)(random);
        long seen = 0;
        while (auto line = writer.read_line()) {
            acknowledged.insert(prefix + *line);
            if (++seen == kill_after)
                writer.kill_hard(); // the lines already written still drain below
        }
        // A child that finished before the kill would test nothing, so a normal exit fails the
        // test.
        ASSERT_TRUE(writer.wait().killed) << "the writer stopped by itself";
    }

    auto queue = open();
    ASSERT_TRUE(queue);
    auto stored = pending_segment_uuids(*queue);
    std::set<std::string> stored_set(stored.begin(), stored.end());
    for (const auto& uuid : acknowledged)
        EXPECT_TRUE(stored_set.count(uuid)) << uuid << " was acknowledged but is missing";
    auto db = raw_connection();
    auto check = sqlite::Statement::prepare(db, "PRAGMA integrity_check");
    ASSERT_TRUE(check.ok() && check->step().ok());
    // The file must also be intact, not only hold every acknowledged row.
    EXPECT_EQ(*check->column_text(0), "ok");
}

TEST_F(QueueTest, WriteLockHeldBeyondTheBusyTimeoutFailsInsteadOfHanging)
{
    auto queue = open();
    ASSERT_TRUE(queue);
    Writer holder({ "hold-lock", path_to_utf8(database()) });
    // The child writes "locked" only once it holds the write lock, so the enqueue below surely
    // meets it.
    ASSERT_EQ(holder.read_line(), "locked");

    auto started = std::chrono::steady_clock::now();
    auto blocked = queue->enqueue_segment(segment("a"));
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().display_text(), "db error: database is locked");
    // The enqueue must wait about the busy timeout before failing; 4'900 ms allows for clock
    // jitter.
    EXPECT_GE(waited, std::chrono::milliseconds(4900)) << "the busy timeout was not waited out";
    auto read_meanwhile = queue->snapshot();
    // Reads still succeed while another process holds the write lock.
    EXPECT_TRUE(read_meanwhile.ok());

    // Closing the child's input lets it release the lock and exit 0; the same enqueue then
    // succeeds.
    holder.close_stdin();
    EXPECT_EQ(holder.wait().status, 0);
    EXPECT_TRUE(queue->enqueue_segment(segment("a")).ok());
}

} // namespace
} // namespace velkor
