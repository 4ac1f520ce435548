// The queue's operations on a real queue.db in WAL mode holding 10,000 rows, next to the bare upsert
// that bounds an enqueue: one 17-column statement prepared once, each run in its own commit.
// Targets: enqueue within 1.3 x the bare upsert; a snapshot of 10,000 rows under 50 ms.

#include "base/json_write.h"
#include "queue/queue.h"
#include "queue/sqlite.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
using namespace velkor;

// The number of pending rows every benchmark starts from; BM_Snapshot expects exactly this many
// segments back, and the repeat benchmarks wrap their counter by it so they only ever touch seeded
// rows.
constexpr int kRows = 10'000;

// Placeholders follow the column list in order, so a bind list must give all 17 values in that
// same order; ON CONFLICT needs local_uuid to carry a unique constraint, and turns a repeated uuid
// into an update of every column instead of an error.
constexpr const char* kBareUpsert = R"sql(
INSERT INTO segments (local_uuid, session_id, contract_id, started_at, ended_at, duration_seconds,
    keyboard_count, mouse_count, active_percent, idle_seconds, is_manual, is_low_activity, memo,
    attempts, last_attempt_at, status, sha256)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)
ON CONFLICT(local_uuid) DO UPDATE SET
    session_id=excluded.session_id, contract_id=excluded.contract_id, started_at=excluded.started_at,
    ended_at=excluded.ended_at, duration_seconds=excluded.duration_seconds, keyboard_count=excluded.keyboard_count,
    mouse_count=excluded.mouse_count, active_percent=excluded.active_percent, idle_seconds=excluded.idle_seconds,
    is_manual=excluded.is_manual, is_low_activity=excluded.is_low_activity, memo=excluded.memo,
    attempts=excluded.attempts, last_attempt_at=excluded.last_attempt_at, status=excluded.status,
    sha256=excluded.sha256
)sql";

// Every field but the uuid is fixed, so each row costs the same to write and only the
// insert-or-update path differs between benchmarks.
EnqueueSegmentInput segment(std::string uuid)
{
    EnqueueSegmentInput input;
    input.local_uuid = std::move(uuid);
    input.session_id = "5f0c8a52-93f4-4f7e-9f6e-1b2d3c4e5f60";
    input.contract_id = 4242;
    input.started_at = "2024-03-01T10:00:00.000Z";
    input.ended_at = "2024-03-01T10:10:00.000Z";
    input.duration_seconds = 600;
    input.keyboard_count = 812;
    input.mouse_count = 1340;
    input.active_percent = 87;
    input.idle_seconds = 45;
    input.memo = "Reviewing the contract's deliverables";
    return input;
}

// For example uuid("seed-", 7) gives "seed-7-4f7e-9f6e-1b2d3c4e5f60"; the prefix keeps seeded,
// "bare-" and "new-" rows apart, so "new-" and "bare-" always insert and "seed-" always hits an
// existing row.
std::string uuid(const char* prefix, std::int64_t n)
{
    return prefix + std::to_string(n) + "-4f7e-9f6e-1b2d3c4e5f60";
}

// A fresh application data folder whose queue holds kRows pending segments, removed afterwards.
class SeededQueue {
public:
    SeededQueue()
    {
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a writable
        // std::string and not a literal.
        std::string pattern = (fs::temp_directory_path() / "velkor-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_folder = pattern;
        auto queue = open_queue(AppHandle(m_folder));
        if (!queue)
            throw std::runtime_error(queue.error().display_text());
        m_queue = *queue;

        // The seeding below inserts into the segments table directly, so it relies on that table
        // already being in queue.db once the queue has been opened.
        auto db = raw();
        // One transaction around all 10,000 upserts, so seeding pays a single commit instead of
        // one per row.
        check(db.execute("BEGIN"));
        for (int i = 0; i < kRows; ++i) {
            auto row = segment(uuid("seed-", i));
            // Values 11 to 17: is_manual and is_low_activity 0, the memo, attempts 0, no last
            // attempt, status "pending", no sha256.
            check(db.execute(kBareUpsert,
                { row.local_uuid, row.session_id, row.contract_id, row.started_at, row.ended_at, row.duration_seconds,
                    row.keyboard_count, row.mouse_count, row.active_percent, row.idle_seconds, std::int64_t { 0 },
                    std::int64_t { 0 }, row.memo, std::int64_t { 0 }, nullptr, "pending", nullptr }));
        }
        check(db.execute("COMMIT"));
    }
    ~SeededQueue()
    {
        // Drops this object's share of the queue before its files are removed; the error_code
        // overload of remove_all keeps a failure from throwing out of the destructor.
        m_queue.reset();
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    QueueHandle& queue() { return *m_queue; }
    // Each call opens a new connection to the same file; without SQLITE_OPEN_CREATE it fails
    // instead of creating an empty database.
    sqlite::Connection raw() const
    {
        auto db = sqlite::Connection::open((m_folder / "queue.db").string(), SQLITE_OPEN_READWRITE);
        if (!db)
            throw std::runtime_error(db.error().message);
        return std::move(db).value();
    }
    // Any failed step becomes an exception, which ends the benchmark run.
    static void check(const sqlite::Result<void>& done)
    {
        if (!done)
            throw std::runtime_error(done.error().message);
    }

private:
    fs::path m_folder;
    std::shared_ptr<QueueHandle> m_queue;
};

void BM_BareUpsert(benchmark::State& state)
{
    SeededQueue seeded;
    auto db = seeded.raw();
    // Prepared once outside the loop, so each iteration times only bind, step and reset, each
    // committing on its own.
    auto statement = sqlite::Statement::prepare(db, kBareUpsert);
    auto mode = sqlite::Statement::prepare(db, "PRAGMA synchronous");
    if (!statement || !mode || !mode->step())
        throw std::runtime_error("prepare failed");
    state.counters["synchronous"] = static_cast<double>(*mode->column_integer(0)); // 2: FULL
    std::int64_t n = 0;
    for (auto _ : state) {
        // A new "bare-" uuid on each iteration, so every step inserts and the table grows past
        // kRows.
        auto row = segment(uuid("bare-", n++));
        SeededQueue::check(
            statement->bind_all({ row.local_uuid, row.session_id, row.contract_id, row.started_at, row.ended_at,
                row.duration_seconds, row.keyboard_count, row.mouse_count, row.active_percent, row.idle_seconds,
                std::int64_t { 0 }, std::int64_t { 0 }, row.memo, std::int64_t { 0 }, nullptr, "pending", nullptr }));
        if (!statement->step())
            throw std::runtime_error("upsert failed");
        // Reset lets the statement be stepped again; the next bind_all sets all 17 values anew.
        statement->reset();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareUpsert)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_EnqueueSegment(benchmark::State& state)
{
    SeededQueue seeded;
    std::int64_t n = 0;
    for (auto _ : state) {
        if (!seeded.queue().enqueue_segment(segment(uuid("new-", n++))))
            throw std::runtime_error("enqueue failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnqueueSegment)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_RepeatEnqueueSegment(benchmark::State& state)
{
    SeededQueue seeded;
    std::int64_t n = 0;
    for (auto _ : state) {
        // n % kRows cycles over the seeded uuids, so every enqueue here takes the update path;
        // iteration 10,000 rewrites seed-0 again.
        if (!seeded.queue().enqueue_segment(segment(uuid("seed-", n++ % kRows))))
            throw std::runtime_error("enqueue failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RepeatEnqueueSegment)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_MarkAttempt(benchmark::State& state)
{
    SeededQueue seeded;
    std::int64_t n = 0;
    for (auto _ : state) {
        if (!seeded.queue().mark_attempt("segment", uuid("seed-", n++ % kRows), false))
            throw std::runtime_error("mark failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarkAttempt)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_MarkUploaded(benchmark::State& state)
{
    SeededQueue seeded;
    std::int64_t n = 0;
    for (auto _ : state) {
        // After kRows iterations it marks rows it has already marked once.
        if (!seeded.queue().mark_uploaded("segment", uuid("seed-", n++ % kRows)))
            throw std::runtime_error("mark failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarkUploaded)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_Snapshot(benchmark::State& state)
{
    SeededQueue seeded;
    for (auto _ : state) {
        auto snapshot = seeded.queue().snapshot();
        // Nothing else writes to the queue here, so any count other than kRows means the snapshot
        // dropped or added rows.
        if (!snapshot || snapshot->segments.size() != kRows)
            throw std::runtime_error("snapshot failed");
        benchmark::DoNotOptimize(snapshot);
    }
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole reply of queue_snapshot: the query and its JSON text.
void BM_SnapshotAsJson(benchmark::State& state)
{
    SeededQueue seeded;
    for (auto _ : state) {
        auto snapshot = seeded.queue().snapshot();
        if (!snapshot)
            throw std::runtime_error("snapshot failed");
        JsonWriter out;
        write_queue_snapshot(out, *snapshot);
        benchmark::DoNotOptimize(out.text().data());
        // Overwritten on every iteration; the snapshot is the same each time, so the last value
        // stands for all of them.
        state.counters["bytes"] = static_cast<double>(out.text().size());
    }
}
BENCHMARK(BM_SnapshotAsJson)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
