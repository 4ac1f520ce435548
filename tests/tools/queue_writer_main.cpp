// The child process of the queue's crash and lock tests.
//   queue_writer enqueue <data folder> <prefix>: enqueues segments <prefix>0, <prefix>1, ... until
//     killed, writing each number to standard output once its enqueue has returned;
//   queue_writer hold-lock <database file>: takes the write lock, writes "locked", and keeps it until
//     standard input closes.

#include "queue/queue.h"

#include <sqlite3.h>

#include <cstdio>
#include <string>

namespace {

int enqueue_forever(const char* data_dir, const std::string& prefix)
{
    auto queue = velkor::open_queue(velkor::AppHandle(data_dir));
    if (!queue) {
        std::fprintf(stderr, "%s\n", queue.error().display_text().c_str());
        return 1;
    }
    velkor::EnqueueSegmentInput segment;
    segment.session_id = "session";
    segment.contract_id = 7;
    segment.started_at = "2024-03-01T10:00:00.000Z";
    segment.ended_at = "2024-03-01T10:10:00.000Z";
    segment.duration_seconds = 600;
    segment.memo = "a task that is long enough to make each row a little larger than the bare minimum";
    for (long i = 0;; ++i) {
        segment.local_uuid = prefix + std::to_string(i);
        if (auto done = (*queue)->enqueue_segment(segment); !done) {
            std::fprintf(stderr, "%s\n", done.error().display_text().c_str());
            return 1;
        }
        std::printf("%ld\n", i);
        std::fflush(stdout);
    }
}

int hold_lock(const char* database)
{
    auto connection = velkor::sqlite::Connection::open(database, SQLITE_OPEN_READWRITE);
    if (!connection)
        return 1;
    if (auto begun = connection->execute("BEGIN IMMEDIATE"); !begun) {
        std::fprintf(stderr, "%s\n", begun.error().message.c_str());
        return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) { }
    return connection->execute("ROLLBACK").ok() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "enqueue" && argc == 4)
        return enqueue_forever(argv[2], argv[3]);
    if (mode == "hold-lock" && argc == 3)
        return hold_lock(argv[2]);
    std::fprintf(stderr, "usage: queue_writer enqueue <data folder> <prefix> | hold-lock <database file>\n");
    return 2;
}
