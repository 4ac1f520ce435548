#pragma once
// The upload queue: queue.db in the application data folder, holding the segments and screenshot
// records that wait for upload, and the six operations the queue commands run on it.

#include "base/app_handle.h"
#include "queue/queue_records.h"
#include "platform/result.h"
#include "queue/sqlite.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velkor {

struct QueueError {
    enum class Kind { Db, Io };
    Kind kind { Kind::Db };
    std::string message;

    static QueueError db(std::string message) { return { Kind::Db, std::move(message) }; }
    static QueueError io(std::string message) { return { Kind::Io, std::move(message) }; }

    // "db error: " or "io error: " followed by the message.
    std::string display_text() const;
};

QueueError queue_error_from_sqlite(const sqlite::Error& error);

// Wall-clock milliseconds since 1970-01-01 UTC, rounded down; 0 for a clock set before 1970.
std::int64_t now_millis();

// The time source of the queue's marks and cleanup, replaceable so tests need not wait.
using QueueClock = std::function<std::int64_t()>;

// The migration's failure is tolerated when it only says that `memo` already exists.
bool is_duplicate_column_failure(std::string_view display_text);

// The cleanup's cutoff, now - retention x 60,000, held inside the 64-bit range: a retention too
// large to represent purges nothing, a negative one too large purges every finished row.
std::int64_t cleanup_cutoff(std::int64_t now, std::int64_t retention_minutes);

// The one connection to queue.db behind one lock. Every operation holds the lock throughout; an
// operation abandoned by an exception marks the lock broken for the life of the process.
class QueueHandle final {
public:
    QueueHandle(const QueueHandle&) = delete;
    QueueHandle& operator=(const QueueHandle&) = delete;

    Result<QueueSnapshot, QueueError> snapshot();
    Result<void, QueueError> enqueue_segment(const EnqueueSegmentInput& input);
    Result<void, QueueError> enqueue_screenshot(const EnqueueScreenshotInput& input);
    // `kind` is "segment" or "screenshot"; any other text fails without touching the database.
    Result<void, QueueError> mark_uploaded(std::string_view kind, const std::string& local_uuid);
    Result<void, QueueError> mark_attempt(std::string_view kind, const std::string& local_uuid, bool dead);
    Result<void, QueueError> cleanup(std::int64_t retention_minutes);
    // Runs `action` (a deletion of the capture file `path`) under the lock, unless a pending or dead row
    // names that file: identical captures share one file, and it stays while any of them waits.
    Result<void, QueueError> unless_file_named(const std::string& path, const std::function<void()>& action);
    // Waits for an operation under way, then closes the database (its journal is folded in); every
    // later operation fails with "db error: the queue is closed".
    void close();

private:
    friend Result<std::shared_ptr<QueueHandle>, QueueError> open_queue(const AppHandle& app, QueueClock clock);

    QueueHandle(AppHandle app, sqlite::Connection connection, QueueClock clock)
        : m_app(std::move(app))
        , m_connection(std::move(connection))
        , m_clock(std::move(clock))
    {
    }

    template<typename T, typename Work>
    Result<T, QueueError> locked(Work&& work);

    AppHandle m_app;
    std::mutex m_mutex;
    bool m_broken { false };
    bool m_closed { false };
    sqlite::Connection m_connection;
    QueueClock m_clock;
};

// Creates the application data folder, opens or creates queue.db, and brings its schema up to date.
Result<std::shared_ptr<QueueHandle>, QueueError> open_queue(const AppHandle& app);
Result<std::shared_ptr<QueueHandle>, QueueError> open_queue(const AppHandle& app, QueueClock clock);

// The SELECT of mark_uploaded: the screenshot's file path, none when no row has the identifier.
sqlite::Result<std::optional<std::string>> query_screenshot_file_path(
    const sqlite::Connection& connection, const std::string& local_uuid);

} // namespace velkor
