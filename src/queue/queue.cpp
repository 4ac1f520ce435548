#include "queue/queue.h"

#include "capture/capture.h"
#include "platform/system_error.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <limits>
#include <system_error>

namespace velkor {

namespace {

constexpr std::string_view kSchemaBatch = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS segments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    local_uuid TEXT UNIQUE,
    session_id TEXT NOT NULL,
    contract_id INTEGER NOT NULL,
    started_at TEXT NOT NULL,
    ended_at TEXT NOT NULL,
    duration_seconds INTEGER NOT NULL,
    keyboard_count INTEGER NOT NULL,
    mouse_count INTEGER NOT NULL,
    active_percent INTEGER NOT NULL,
    idle_seconds INTEGER NOT NULL,
    is_manual INTEGER NOT NULL DEFAULT 0,
    is_low_activity INTEGER NOT NULL DEFAULT 0,
    memo TEXT,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_attempt_at INTEGER,
    status TEXT NOT NULL DEFAULT 'pending',
    sha256 TEXT
);
CREATE TABLE IF NOT EXISTS screenshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    local_uuid TEXT UNIQUE,
    contract_id INTEGER NOT NULL,
    segment_local_uuid TEXT NOT NULL,
    captured_at TEXT NOT NULL,
    monitor_index INTEGER NOT NULL DEFAULT 0,
    width INTEGER NOT NULL,
    height INTEGER NOT NULL,
    sha256 TEXT NOT NULL,
    file_path TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_attempt_at INTEGER,
    status TEXT NOT NULL DEFAULT 'pending'
);
CREATE INDEX IF NOT EXISTS idx_segments_status ON segments(status);
CREATE INDEX IF NOT EXISTS idx_segments_attempt ON segments(last_attempt_at);
CREATE INDEX IF NOT EXISTS idx_screenshots_status ON screenshots(status);
CREATE INDEX IF NOT EXISTS idx_screenshots_attempt ON screenshots(last_attempt_at);
)sql";

constexpr std::string_view kMigration = "ALTER TABLE segments ADD COLUMN memo TEXT";

constexpr std::string_view kUpsertSegment = R"sql(
INSERT INTO segments (local_uuid, session_id, contract_id, started_at, ended_at, duration_seconds,
    keyboard_count, mouse_count, active_percent, idle_seconds, is_manual, is_low_activity, memo,
    attempts, last_attempt_at, status, sha256)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)
ON CONFLICT(local_uuid) DO UPDATE SET
    session_id=excluded.session_id,
    contract_id=excluded.contract_id,
    started_at=excluded.started_at,
    ended_at=excluded.ended_at,
    duration_seconds=excluded.duration_seconds,
    keyboard_count=excluded.keyboard_count,
    mouse_count=excluded.mouse_count,
    active_percent=excluded.active_percent,
    idle_seconds=excluded.idle_seconds,
    is_manual=excluded.is_manual,
    is_low_activity=excluded.is_low_activity,
    memo=excluded.memo,
    attempts=excluded.attempts,
    last_attempt_at=excluded.last_attempt_at,
    status=excluded.status,
    sha256=excluded.sha256
)sql";

constexpr std::string_view kUpsertScreenshot = R"sql(
INSERT INTO screenshots (local_uuid, contract_id, segment_local_uuid, captured_at, monitor_index, width,
    height, sha256, file_path, attempts, last_attempt_at, status)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)
ON CONFLICT(local_uuid) DO UPDATE SET
    contract_id=excluded.contract_id,
    segment_local_uuid=excluded.segment_local_uuid,
    captured_at=excluded.captured_at,
    monitor_index=excluded.monitor_index,
    width=excluded.width,
    height=excluded.height,
    sha256=excluded.sha256,
    file_path=excluded.file_path,
    attempts=excluded.attempts,
    last_attempt_at=excluded.last_attempt_at,
    status=excluded.status
)sql";

constexpr std::string_view kSelectSegments = R"sql(
SELECT local_uuid, session_id, contract_id, started_at, ended_at, duration_seconds,
    keyboard_count, mouse_count, active_percent, idle_seconds, is_manual, is_low_activity,
    memo, attempts, last_attempt_at, status, sha256
    FROM segments WHERE status IN ('pending','dead') ORDER BY id ASC
)sql";

constexpr std::string_view kSelectScreenshots = R"sql(
SELECT local_uuid, contract_id, segment_local_uuid, captured_at, monitor_index,
    width, height, sha256, file_path, attempts, last_attempt_at, status
    FROM screenshots WHERE status IN ('pending','dead') ORDER BY id ASC
)sql";

constexpr std::string_view kSelectScreenshotFilePath = "SELECT file_path FROM screenshots WHERE local_uuid=?1";
constexpr std::string_view kMarkSegmentUploaded
    = "UPDATE segments SET status='uploaded', last_attempt_at=?2 WHERE local_uuid=?1";
constexpr std::string_view kMarkScreenshotUploaded
    = "UPDATE screenshots SET status='uploaded', last_attempt_at=?2 WHERE local_uuid=?1";

// A finished row goes once its last attempt lies before the cutoff (?1), or after now (?2): a clock
// set back would otherwise keep it for as long as the clock lags. No last attempt counts as 0.
//
// Identical pixels on one display give one file name, so several rows can name one capture file: a
// purged row's file stays while a row that still waits names it (pending, or dead and not purged).
constexpr std::string_view kSelectFinishedScreenshotPaths = R"sql(
SELECT DISTINCT gone.file_path FROM screenshots AS gone
    WHERE gone.status IN ('uploaded','dead')
    AND (COALESCE(gone.last_attempt_at, 0) < ?1 OR COALESCE(gone.last_attempt_at, 0) > ?2)
    AND NOT EXISTS (SELECT 1 FROM screenshots AS kept WHERE kept.file_path = gone.file_path
        AND (kept.status = 'pending'
            OR (kept.status = 'dead' AND COALESCE(kept.last_attempt_at, 0) BETWEEN ?1 AND ?2)))
)sql";
constexpr std::string_view kDeleteFinishedScreenshots
    = "DELETE FROM screenshots WHERE status IN ('uploaded','dead') "
      "AND (COALESCE(last_attempt_at, 0) < ?1 OR COALESCE(last_attempt_at, 0) > ?2)";
constexpr std::string_view kDeleteFinishedSegments
    = "DELETE FROM segments WHERE status IN ('uploaded','dead') "
      "AND (COALESCE(last_attempt_at, 0) < ?1 OR COALESCE(last_attempt_at, 0) > ?2)";

// Whether a pending or dead row other than ?2 (NULL: any row) names the file ?1.
constexpr std::string_view kFileNamedByWaitingRow
    = "SELECT 1 FROM screenshots WHERE file_path=?1 AND local_uuid IS NOT ?2 AND status IN ('pending','dead') "
      "LIMIT 1";

constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";
constexpr const char* kClosed = "the queue is closed";

enum class Table { Segments, Screenshots };

// The caller's kind only ever selects one of the two fixed table names.
Result<Table, QueueError> table_for_kind(std::string_view kind)
{
    if (kind == "segment")
        return Table::Segments;
    if (kind == "screenshot")
        return Table::Screenshots;
    return fail(
        QueueError::db("unknown queue kind \"" + std::string(kind) + "\": expected \"segment\" or \"screenshot\""));
}

template<typename T>
Result<T, QueueError> from_sqlite(sqlite::Result<T> result)
{
    if (!result)
        return fail(queue_error_from_sqlite(result.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(result).value();
}

// Runs a query and maps every row; the first failing row fails the whole list.
template<typename Row, typename Map>
sqlite::Result<std::vector<Row>> query_all(
    const sqlite::Connection& connection, std::string_view sql, std::initializer_list<sqlite::Value> values, Map map)
{
    auto statement = sqlite::Statement::prepare(connection, sql);
    if (!statement)
        return fail(std::move(statement).error());
    if (auto bound = statement->bind_all(values); !bound)
        return fail(std::move(bound).error());
    std::vector<Row> rows;
    for (;;) {
        auto step = statement->step();
        if (!step)
            return fail(std::move(step).error());
        if (*step == sqlite::Statement::Step::Done)
            return rows;
        auto row = map(*statement);
        if (!row)
            return fail(std::move(row).error());
        rows.push_back(std::move(row).value());
    }
}

// True when a row that still waits for its upload names `path`; `except_uuid` names a row that does
// not count (the one being marked uploaded).
sqlite::Result<bool> file_named_by_waiting_row(
    const sqlite::Connection& connection, const std::string& path, const std::optional<std::string>& except_uuid)
{
    auto rows = query_all<bool>(connection, kFileNamedByWaitingRow, { path, except_uuid },
        [](const sqlite::Statement&) -> sqlite::Result<bool> { return true; });
    if (!rows)
        return fail(std::move(rows).error());
    return !rows->empty();
}

} // namespace

std::string QueueError::display_text() const
{
    return (kind == Kind::Db ? "db error: " : "io error: ") + message;
}

QueueError queue_error_from_sqlite(const sqlite::Error& error)
{
    return QueueError::db(error.display_text());
}

std::int64_t now_millis()
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0)
        return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

bool is_duplicate_column_failure(std::string_view display_text)
{
    std::string lowered(display_text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered.find("duplicate column") != std::string::npos;
}

std::int64_t cleanup_cutoff(std::int64_t now, std::int64_t retention_minutes)
{
    // Exact in 128 bits (|retention| x 60,000 < 2^79), then held to the 64-bit range.
    __extension__ using Wide = __int128;
    Wide cutoff = static_cast<Wide>(now) - static_cast<Wide>(retention_minutes) * 60'000;
    constexpr Wide kMin = std::numeric_limits<std::int64_t>::min();
    constexpr Wide kMax = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::clamp(cutoff, kMin, kMax));
}

sqlite::Result<std::optional<std::string>> query_screenshot_file_path(
    const sqlite::Connection& connection, const std::string& local_uuid)
{
    auto statement = sqlite::Statement::prepare(connection, kSelectScreenshotFilePath);
    if (!statement)
        return fail(std::move(statement).error());
    if (auto bound = statement->bind_all({ local_uuid }); !bound)
        return fail(std::move(bound).error());
    auto step = statement->step();
    if (!step)
        return fail(std::move(step).error());
    if (*step == sqlite::Statement::Step::Done)
        return std::optional<std::string>();
    auto path = statement->column_text(0);
    if (!path)
        return fail(std::move(path).error());
    return std::optional<std::string>(std::move(path).value());
}

// --- opening --------------------------------------------------------------------------------------

Result<std::shared_ptr<QueueHandle>, QueueError> open_queue(const AppHandle& app)
{
    return open_queue(app, now_millis);
}

Result<std::shared_ptr<QueueHandle>, QueueError> open_queue(const AppHandle& app, QueueClock clock)
{
    auto folder = app.app_data_dir();
    if (!folder)
        return fail(QueueError::io(folder.error()));

    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    if (error)
        return fail(QueueError::io(
            platform::system_error_message(error) + " (os error " + std::to_string(error.value()) + ")"));

    std::string path;
    try {
        auto utf8 = (*folder / "queue.db").u8string();
        path.assign(utf8.begin(), utf8.end());
    } catch (const std::exception&) { // a Windows path holding an unpaired surrogate
        return fail(QueueError::db("the database path is not valid Unicode"));
    }
    auto connection = sqlite::Connection::open(
        path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!connection)
        return fail(queue_error_from_sqlite(connection.error()));
    connection->enable_extended_result_codes();
    connection->set_busy_timeout(5000);

    if (auto batch = connection->execute_batch(kSchemaBatch); !batch)
        return fail(queue_error_from_sqlite(batch.error()));
    if (auto migration = connection->execute(kMigration); !migration) {
        if (!is_duplicate_column_failure(migration.error().display_text()))
            return fail(queue_error_from_sqlite(migration.error()));
    }

    return std::shared_ptr<QueueHandle>(new QueueHandle(app, std::move(connection).value(), std::move(clock)));
}

// --- the lock frame -------------------------------------------------------------------------------

template<typename T, typename Work>
Result<T, QueueError> QueueHandle::locked(Work&& work)
{
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return fail(QueueError::db(kClosed));
    if (m_broken)
        return fail(QueueError::db(kPoisonedLock));
    try {
        return work();
    } catch (const std::exception& exception) {
        m_broken = true;
        return fail(QueueError::db(std::string("the queue operation failed unexpectedly: ") + exception.what()));
    } catch (...) {
        m_broken = true;
        return fail(QueueError::db("the queue operation failed unexpectedly"));
    }
}

void QueueHandle::close()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_connection.close();
}

// --- operations -----------------------------------------------------------------------------------

Result<void, QueueError> QueueHandle::enqueue_segment(const EnqueueSegmentInput& input)
{
    return locked<void>([&]() -> Result<void, QueueError> {
        return from_sqlite(m_connection.execute(kUpsertSegment,
            {
                input.local_uuid,
                input.session_id,
                input.contract_id,
                input.started_at,
                input.ended_at,
                input.duration_seconds,
                input.keyboard_count,
                input.mouse_count,
                input.active_percent,
                input.idle_seconds,
                std::int64_t { input.is_manual },
                std::int64_t { input.is_low_activity },
                input.memo,
                input.attempts.value_or(0),
                input.last_attempt_at,
                input.status ? std::string_view(*input.status) : std::string_view("pending"),
                input.sha256,
            }));
    });
}

Result<void, QueueError> QueueHandle::enqueue_screenshot(const EnqueueScreenshotInput& input)
{
    return locked<void>([&]() -> Result<void, QueueError> {
        return from_sqlite(m_connection.execute(kUpsertScreenshot,
            {
                input.local_uuid,
                input.contract_id,
                input.segment_local_uuid,
                input.captured_at,
                input.monitor_index,
                input.width,
                input.height,
                input.sha256,
                input.file_path,
                input.attempts.value_or(0),
                input.last_attempt_at,
                input.status ? std::string_view(*input.status) : std::string_view("pending"),
            }));
    });
}

Result<void, QueueError> QueueHandle::mark_attempt(std::string_view kind, const std::string& local_uuid, bool dead)
{
    return locked<void>([&]() -> Result<void, QueueError> {
        std::int64_t now = m_clock();
        auto table = table_for_kind(kind);
        if (!table)
            return fail(std::move(table).error());
        std::string sql = std::string("UPDATE ") + (*table == Table::Segments ? "segments" : "screenshots")
            + " SET attempts=attempts+1, last_attempt_at=?, status=? WHERE local_uuid=?";
        return from_sqlite(m_connection.execute(sql, { now, dead ? "dead" : "pending", local_uuid }));
    });
}

Result<void, QueueError> QueueHandle::mark_uploaded(std::string_view kind, const std::string& local_uuid)
{
    return locked<void>([&]() -> Result<void, QueueError> {
        std::int64_t now = m_clock();
        auto table = table_for_kind(kind);
        if (!table)
            return fail(std::move(table).error());
        if (*table == Table::Segments)
            return from_sqlite(m_connection.execute(kMarkSegmentUploaded, { local_uuid, now }));

        auto path = query_screenshot_file_path(m_connection, local_uuid);
        if (!path)
            return fail(queue_error_from_sqlite(path.error()));
        // The row is marked whatever becomes of its file: a missing or refused file is no reason to
        // upload the screenshot again. The file stays while another waiting row names it.
        if (*path) {
            auto named = file_named_by_waiting_row(m_connection, **path, local_uuid);
            if (!named)
                return fail(queue_error_from_sqlite(named.error()));
            if (!*named)
                static_cast<void>(delete_capture_file(m_app, **path));
        }
        return from_sqlite(m_connection.execute(kMarkScreenshotUploaded, { local_uuid, now }));
    });
}

Result<void, QueueError> QueueHandle::cleanup(std::int64_t retention_minutes)
{
    return locked<void>([&]() -> Result<void, QueueError> {
        std::int64_t now = m_clock();
        std::int64_t cutoff = cleanup_cutoff(now, retention_minutes);
        auto paths
            = query_all<std::string>(m_connection, kSelectFinishedScreenshotPaths, { cutoff, now }, map_file_path_row);
        if (!paths)
            return fail(queue_error_from_sqlite(paths.error()));
        for (const std::string& path : *paths)
            static_cast<void>(delete_capture_file(m_app, path));
        if (auto deleted = m_connection.execute(kDeleteFinishedScreenshots, { cutoff, now }); !deleted)
            return fail(queue_error_from_sqlite(deleted.error()));
        return from_sqlite(m_connection.execute(kDeleteFinishedSegments, { cutoff, now }));
    });
}

Result<void, QueueError> QueueHandle::unless_file_named(const std::string& path, const std::function<void()>& action)
{
    return locked<void>([&]() -> Result<void, QueueError> {
        auto named = file_named_by_waiting_row(m_connection, path, std::nullopt);
        if (!named)
            return fail(queue_error_from_sqlite(named.error()));
        if (!*named)
            action();
        return {};
    });
}

Result<QueueSnapshot, QueueError> QueueHandle::snapshot()
{
    return locked<QueueSnapshot>([&]() -> Result<QueueSnapshot, QueueError> {
        QueueSnapshot snapshot;
        auto segments = query_all<SegmentRow>(m_connection, kSelectSegments, {}, map_segment_row);
        if (!segments)
            return fail(queue_error_from_sqlite(segments.error()));
        auto screenshots = query_all<ScreenshotRow>(m_connection, kSelectScreenshots, {}, map_screenshot_row);
        if (!screenshots)
            return fail(queue_error_from_sqlite(screenshots.error()));
        snapshot.segments = std::move(segments).value();
        snapshot.screenshots = std::move(screenshots).value();
        return snapshot;
    });
}

} // namespace velkor
